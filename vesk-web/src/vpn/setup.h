// Installing an OpenVPN setting: the uploaded files go into the OpenVPN
// directory, then vpn_setup.sh gets their names. Shared by the page set-up
// (progress over the page's WebSocket) and the REST set-up.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace vesk::vpn {

inline constexpr const char* kOpenVpnDir = "/etc/korvane/vesk_web/openvpn";
inline constexpr std::size_t kPartLimit = 0x100000;

struct UploadedFile {
    std::optional<std::string> file_name;  // absent when the part had none
    std::string contents;
};

// One multipart body for both routes: the page's form sends all eight parts,
// a REST client may leave out all but setting_name, conf and auth_type.
struct VpnSettings {
    std::string setting_name;
    std::string auth_type;
    UploadedFile conf;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<UploadedFile> cert;
    std::optional<UploadedFile> key;
    std::optional<std::string> key_pass;
};

// Every part required (the page's form) or only the three a set-up cannot
// do without (REST). Refusals are web::multipart::MultipartError.
web::Task<VpnSettings> read_vpn_settings(web::Request& req, bool all_required);

// Throws vesk::Error unless `name` is a plain file name: UTF-8 without "/",
// "..", control characters, and not beginning with "-" or ".". The scripts
// get the name as an argument and the file lands in the OpenVPN directory,
// so anything else could reach outside it or read as an option.
void require_plain_file_name(std::string_view name);

// Stores the bytes as <OpenVPN directory>/<name>: the directory (created
// with its parents when missing) kept at 0700, the file 0600, never through
// a symbolic link. Throws the file system's error.
web::Task<void> save_openvpn_file(std::string name, std::string contents);

// Removes the OpenVPN directory when a set-up ends before its files are
// complete, unless keep() was called.
class RemoveOpenvpnDirGuard {
public:
    RemoveOpenvpnDirGuard() = default;
    RemoveOpenvpnDirGuard(const RemoveOpenvpnDirGuard&) = delete;
    RemoveOpenvpnDirGuard& operator=(const RemoveOpenvpnDirGuard&) = delete;
    // A request abandoned on the way leaves the removal to the blocking pool.
    ~RemoveOpenvpnDirGuard();

    void keep() { keep_ = true; }
    // Removes the directory now, ignoring failures; the guard is then done.
    web::Task<void> remove_now();

private:
    bool keep_ = false;
};

// The arguments of vpn_setup.sh after saving the files they name, and the
// indices of the secrets among them.
struct SetupCommand {
    std::vector<std::string> args;
    std::set<std::size_t> secret_args;
};

// Steps of a set-up once vpn_delete.sh has run: the conf file's name, saving
// the files, the argument list. The page and the REST route differ in a few
// texts, in what an absent or empty part means, and REST ends the list with
// "--quiet". Any failure removes the OpenVPN directory before it is thrown.
web::Task<SetupCommand> prepare_setup(VpnSettings settings, bool rest);

}  // namespace vesk::vpn
