/*
 * Defines the destructor of the abstract dashboard interface outside its header.
 */
#include "dashboard/DeviceDashboard.h"

DeviceDashboard::~DeviceDashboard() = default;
