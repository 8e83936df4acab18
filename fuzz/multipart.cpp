// multipart/form-data bodies: the first line is the Content-Type, the rest the body,
// parsed with the default limits and with tight ones. Every file's data lies inside
// the body and every file name is a plain base name.
#include "common/websrv/multipart.hpp"
#include "fuzz.hpp"

namespace websrv = nv::common::websrv;
using nv::fuzz::Check;

namespace {

void checkForm(const websrv::MultipartForm& form, std::string_view body) {
    for (const auto& f : form.Files) {
        Check(f.Data.empty() || (f.Data.data() >= body.data() && f.Data.data() + f.Data.size() <= body.data() + body.size()),
              "file data lies inside the body");
        Check(f.Filename.find_first_of(std::string_view("/\\\0\r\n", 5)) == std::string::npos,
              "a file name names no folder and holds no NUL or line break");
        Check(f.Filename != "." && f.Filename != "..", "a file name is no folder step");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = nv::fuzz::Text(data, size);
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) return 0;
    const auto contentType = text.substr(0, lf);
    const auto body = text.substr(lf + 1);
    static constexpr websrv::MultipartLimits kTight{.maxParts = 3, .maxHeaderBytes = 96, .maxValueBytes = 16};
    for (const auto* limits : {&websrv::kDefaultMultipartLimits, &kTight})
        if (auto form = websrv::ParseMultipart(contentType, body, *limits)) checkForm(*form, body);
    return 0;
}
