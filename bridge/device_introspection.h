#pragma once

namespace bridge
{

// What Introspect returns for the device: data/net.reactivated.Fprint.Device.xml.
extern const char *const kDeviceIntrospection;

} // namespace bridge
