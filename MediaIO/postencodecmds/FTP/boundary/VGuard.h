// The guard that turns a failure raised inside the module into a result code before it
// could cross the boundary (VGuarded, kept with the host types so that the property
// library uses the same one).
#pragma once

#include "../host/VHostTypes.h"
