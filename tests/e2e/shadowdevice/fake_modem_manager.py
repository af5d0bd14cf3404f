"""A ModemManager stand-in on a private system bus: modem 0 with a signal
quality and one location entry, as given on the command line.

    fake_modem_manager.py QUALITY LOCATION [--location-as-number]
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SERVICE = "org.freedesktop.ModemManager1"
MODEM = "/org/freedesktop/ModemManager1/Modem/0"
MODEM_IFACE = "org.freedesktop.ModemManager1.Modem"
LOCATION_IFACE = "org.freedesktop.ModemManager1.Modem.Location"
SOURCE_3GPP_LAC_CI = 1


class Modem(dbus.service.Object):
    def __init__(self, bus, quality, location, location_as_number):
        super().__init__(bus, MODEM)
        self.quality = quality
        self.location = location
        self.location_as_number = location_as_number

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == MODEM_IFACE and name == "SignalQuality":
            return dbus.Struct((dbus.UInt32(self.quality), dbus.Boolean(True)), signature="ub")
        raise dbus.exceptions.DBusException(
            "org.freedesktop.DBus.Error.UnknownProperty", f"no {interface}.{name}")

    @dbus.service.method(LOCATION_IFACE, in_signature="", out_signature="a{uv}")
    def GetLocation(self):
        value = (dbus.UInt32(1234) if self.location_as_number
                 else dbus.String(self.location, variant_level=1))
        return dbus.Dictionary({dbus.UInt32(SOURCE_3GPP_LAC_CI): value}, signature="uv")


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    modem = Modem(bus, int(sys.argv[1]), sys.argv[2], "--location-as-number" in sys.argv)
    name = dbus.service.BusName(SERVICE, bus)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
