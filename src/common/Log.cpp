/*
 * Defines the declared categories; their prefix is spelled out here and must match kAppId.
 */
#include "common/Log.h"

Q_LOGGING_CATEGORY(lcGeneral, "org.pelloran.Pelloran.general")
Q_LOGGING_CATEGORY(lcNetwork, "org.pelloran.Pelloran.network")
Q_LOGGING_CATEGORY(lcSync, "org.pelloran.Pelloran.sync")
Q_LOGGING_CATEGORY(lcData, "org.pelloran.Pelloran.data")
