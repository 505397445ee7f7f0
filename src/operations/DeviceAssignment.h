#pragma once

#include "api/MSPDevice.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStringList>

class DeviceDashboard;

inline constexpr const char* kAssignDevices = "ASSIGN_DEVICES";
inline constexpr const char* kUnassignDevices = "UNASSIGN_DEVICES";

// Assigns the dashboard's selected devices (all of `devices` whose serial is selected, also those the
// table hides) to `server` in one request; on acceptance updates the list, the cache rows and the index
// at once, then reads the devices again after 4 s. Failures raise the dashboard's error alert. Runs to its
// end when the dashboard closes or moves to another organization; store rows are then still written for
// the organization the operation started with, and no other organization's view is touched.
QCoro::Task<> assignSelectedDevices(QPointer<DeviceDashboard> view, MDMServer server);

// Unassigns the selected devices, one request per server (250 ms after each), resolving an assigned
// device without a server id by one lookup; the same local update, refetch and rules as the assignment.
QCoro::Task<> unassignSelectedDevices(QPointer<DeviceDashboard> view);

// "N device(s) could not be resolved and were not unassigned: A, B, C" with the first few serials.
QString unresolvedDevicesText(const QStringList& serials);
