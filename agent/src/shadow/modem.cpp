/*
 * Reads modem 0's signal quality and location from ModemManager over a connection the caller owns.
 * Call sends one method call and blocks at most kReplyTimeoutMs for the reply, which Message
 * unrefs when it goes out of scope. Each getter then walks the reply with iterators, checking the
 * type at every level, and gives -1 or an empty text at the first mismatch.
 */
#include "shadow/modem.h"

#include <memory>

#include "logger.h"

namespace plovex::shadow {

namespace {

constexpr const char* kService = "org.freedesktop.ModemManager1";
constexpr const char* kModemPath = "/org/freedesktop/ModemManager1/Modem/0";
constexpr int kReplyTimeoutMs = 10;

// Deleter for Message, dropping the reference that a new call or a reply carries.
struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Sends the call and waits for its reply; null on any failure, quietly: no
// ModemManager or no modem is an ordinary state of the device.
Message Call(DBusConnection* connection, const char* interface, const char* method,
             const char* argument1 = nullptr, const char* argument2 = nullptr) {
    Message call(dbus_message_new_method_call(kService, kModemPath, interface, method));
    if (!call) return nullptr;
    // Arguments go in as a pair of strings, the form Properties.Get takes; only argument1 is
    // tested, so a call with arguments must pass both.
    if (argument1 && !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &argument1,
                                               DBUS_TYPE_STRING, &argument2, DBUS_TYPE_INVALID))
        return nullptr;
    DBusError error;
    dbus_error_init(&error);
    Message reply(
        dbus_connection_send_with_reply_and_block(connection, call.get(), kReplyTimeoutMs, &error));
    // The error is freed unread; a null reply already tells the caller that the call failed.
    dbus_error_free(&error);
    return reply;
}

}  // namespace

int GetSignalQuality(DBusConnection* connection) {
    Message reply = Call(connection, "org.freedesktop.DBus.Properties", "Get",
                         "org.freedesktop.ModemManager1.Modem", "SignalQuality");
    if (!reply) return -1;
    DBusMessageIter args, variant, fields;
    // Properties.Get answers with one variant; the first field of its struct is the quality
    // percent, and any later fields are not read.
    int type = dbus_message_iter_init(reply.get(), &args) ? dbus_message_iter_get_arg_type(&args)
                                                          : DBUS_TYPE_INVALID;
    if (type != DBUS_TYPE_VARIANT) {
        Logger::Log(LOG_WARN, "Signal quality reply was not a variant: %d", type);
        return -1;
    }
    dbus_message_iter_recurse(&args, &variant);
    type = dbus_message_iter_get_arg_type(&variant);
    if (type != DBUS_TYPE_STRUCT) {
        Logger::Log(LOG_WARN, "Signal quality reply variant was not a struct: %d", type);
        return -1;
    }
    dbus_message_iter_recurse(&variant, &fields);
    type = dbus_message_iter_get_arg_type(&fields);
    if (type != DBUS_TYPE_UINT32) {
        Logger::Log(LOG_WARN, "Signal quality reply struct did not contain a uint32: %d", type);
        return -1;
    }
    dbus_uint32_t quality = 0;
    dbus_message_iter_get_basic(&fields, &quality);
    // A percent above 100 cannot be a quality, so it is treated like no answer.
    if (quality > 100) {
        Logger::Log(LOG_WARN, "Signal quality value seems bogus: %d", static_cast<int>(quality));
        return -1;
    }
    return static_cast<int>(quality);
}

std::string GetModemLocation(DBusConnection* connection) {
    Message reply = Call(connection, "org.freedesktop.ModemManager1.Modem.Location", "GetLocation");
    if (!reply) return {};
    DBusMessageIter args, array, entry, variant;
    // GetLocation answers with a dictionary from location source to variant; only its first entry
    // is read.
    int type = dbus_message_iter_init(reply.get(), &args) ? dbus_message_iter_get_arg_type(&args)
                                                          : DBUS_TYPE_INVALID;
    if (type != DBUS_TYPE_ARRAY) {
        Logger::Log(LOG_WARN, "Location reply was not an array: %d", type);
        return {};
    }
    dbus_message_iter_recurse(&args, &array);
    type = dbus_message_iter_get_arg_type(&array);
    if (type != DBUS_TYPE_DICT_ENTRY) {
        Logger::Log(LOG_WARN, "Location reply array did not contain dicts: %d", type);
        return {};
    }
    dbus_message_iter_recurse(&array, &entry);
    // Steps past the entry's key to its value.
    dbus_message_iter_next(&entry);
    type = dbus_message_iter_get_arg_type(&entry);
    if (type != DBUS_TYPE_VARIANT) {
        Logger::Log(LOG_WARN, "Location reply dict value was not a variant: %d", type);
        return {};
    }
    dbus_message_iter_recurse(&entry, &variant);
    type = dbus_message_iter_get_arg_type(&variant);
    if (type != DBUS_TYPE_STRING) {
        Logger::Log(LOG_WARN, "Location reply variant was not a string: %d", type);
        return {};
    }
    const char* text = nullptr;
    dbus_message_iter_get_basic(&variant, &text);
    // A null string becomes an empty text, which the caller treats as no location.
    return text ? text : "";
}

}  // namespace plovex::shadow
