#pragma once
// Parts of the boot-logo package that its own files share and tests reach directly.
#include "common/utils/error.hpp"
#include "srvmagn/srvmagn.hpp"
#include "system/bootlogo/bootlogo.hpp"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nv::common::websrv {
struct FormFile;
}
namespace nv::nvserver::model {
class LoginUser;
}

namespace nv::system::bootlogo {

inline constexpr const char* kCollection = "bootLogo";
inline constexpr const char* kFilesField = "files";
inline constexpr const char* kDataUrlPrefix = "data:image/png;base64,";
// Devices and browsers fetch the pictures; nobody but the server writes them.
inline constexpr mode_t kLogoFileMode = 0644;

// The folder of the pictures, and the file of a logo id (24 lower-case hex digits).
std::string logoDir();
std::string logoFile(const std::string& id);

// The MIME type that a picture's first bytes announce; "application/octet-stream"
// when they announce none that a device shows.
std::string detectContentType(std::string_view head);

struct logoPage {
    std::int64_t Total = 0;
    std::vector<BootLogo> List;
};

// --- storage operations on the collection
// Every record counted; a page of limit records after limit × (page − 1) when both are
// above 0, else all of them, in the store's order.
Result<logoPage> dbGetBootLogoList(std::int64_t limit, std::int64_t page);
// The empty record when no record has that sum.
Result<BootLogo> dbGetOneLogoBySum(const std::string& sum);
// Sets every field of the record with that id, inserting it when missing.
Status dbUpdateBootLogo(const BootLogo& logo);
Status dbDeleteBootLogo(const std::string& id);

// The service: no state of its own and no lock.
class bootLogoSrv : public srvmagn::MicroSrv {
public:
    Result<logoPage> GetList(std::int64_t limit, std::int64_t page);
    // Stores one picture: the record of its content (made on its first upload) and its
    // file, replaced whole, so a failed upload leaves an earlier file and record as they were.
    Status Upload(const nvserver::model::LoginUser& user, const common::websrv::FormFile& part);
    // Publishes the picture of the id (lower-case hex) to the devices.
    Status Dispatch(const std::string& id, const std::vector<std::string>& devs);
    // Deletes the record only; the file stays.
    Status DeleteLogo(const std::string& id);

    // Every action answers nothing, without error.
    Result<std::any> MicroSrvApi(const std::string& action, const srvmagn::Args& args) override;
};

std::shared_ptr<bootLogoSrv>& gLogoSrv();

}  // namespace nv::system::bootlogo
