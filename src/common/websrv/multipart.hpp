#pragma once
// multipart/form-data bodies: text fields and uploaded files, within limits.
#include "common/utils/error.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nv::common::websrv {

struct FormFile {
    std::string Field;        // the form field's name
    std::string Filename;     // the base name the client gave, without any folder
    std::string ContentType;
    std::string_view Data;    // points into the body that was parsed
};

struct MultipartForm {
    std::multimap<std::string, std::string> Values;
    std::vector<FormFile> Files;

    std::string Value(const std::string& name) const;
    const FormFile* File(const std::string& name) const;
};

struct MultipartLimits {
    std::size_t maxParts = 256;
    std::size_t maxHeaderBytes = 8 * 1024;      // of one part's header block
    std::size_t maxValueBytes = 1024 * 1024;    // of one text field
};

inline constexpr MultipartLimits kDefaultMultipartLimits{};

// The boundary of a multipart/form-data Content-Type, or an error.
Result<std::string> MultipartBoundary(std::string_view contentType);

// Parses the whole body. File data is not copied: the result refers into `body`,
// which must outlive it.
Result<MultipartForm> ParseMultipart(std::string_view contentType, std::string_view body,
                                     const MultipartLimits& limits = kDefaultMultipartLimits);

}  // namespace nv::common::websrv
