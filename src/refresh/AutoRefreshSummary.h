#pragma once

#include "refresh/AutoRefreshSettings.h"

#include <optional>

// The one line the sidebar's status row shows, e.g. "Auto-refresh every 15 min • 3 org(s) • Last run
// 5 min. ago • Guardrails C:1 S:2 A:0"; none while no organization is scheduled.
std::optional<QString> autoRefreshSummary(const AutoRefreshSettings& settings, const QList<Item>& organizations,
                                          const AutoRefreshWindowState& state, const QDateTime& now);
