// The configuration file: any bytes in /etc/nvserver.conf (below a folder of the
// target's own as NV_ROOT) give the seven values and every setting.
#include "common/config.hpp"
#include "fuzz.hpp"

#include <fstream>

namespace common = nv::common;

namespace {

// The statics make the folder and set NV_ROOT on the first input, and later inputs reuse both.
// `root` is declared first because the path is built from it.
const std::string& configFile() {
    static nv::fuzz::TempDir root;
    static const std::string file = [] {
        std::filesystem::create_directories(root.Path() + "/etc");
        ::setenv("NV_ROOT", root.Path().c_str(), 1);
        return root.Path() + "/etc/nvserver.conf";
    }();
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before parseParm runs. Truncating keeps the tail of a longer earlier input out.
    std::ofstream(configFile(), std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                           static_cast<std::streamsize>(size));
    (void)common::parseParm();
    // The values are discarded: no property is checked here, so a finding is a crash or a hang.
    for (const char* key : {common::kSettingDebugPassword, common::kSettingTokenKey, common::kSettingAdminPassword,
                            common::kSettingCloudSalt, common::kSettingUuid, common::kSettingCloudServer,
                            common::kSettingFullname, common::kSettingModelRepo, common::kSettingUiRepo,
                            common::kSettingTlsCert, common::kSettingTlsKey})
        (void)common::GetSetting(key);
    return 0;
}
