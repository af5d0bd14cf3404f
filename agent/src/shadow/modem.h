// Signal quality and cell location of modem 0, asked of ModemManager on the
// system bus. Short replies only: a missing or busy modem must cost the report
// loop next to nothing.
#pragma once

#include <dbus/dbus.h>

#include <string>

namespace plovex::shadow {

// Percent (0 to 100), or -1.
int GetSignalQuality(DBusConnection* connection);
// The first location entry's text, or an empty text.
std::string GetModemLocation(DBusConnection* connection);

}  // namespace plovex::shadow
