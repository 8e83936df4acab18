#pragma once
// The reply envelope of every JSON answer ({"status","msg","data"}) and the table
// of numbered reply codes with their messages.
#include "common/json/json.hpp"
#include "common/websrv/context.hpp"

#include <cstdint>
#include <string>

namespace nv::common::httputils {

using ApiCode = int;

inline constexpr ApiCode StatusSuccessCode = 0;
inline constexpr ApiCode StatusFailedCode = 1;
inline constexpr ApiCode StatusNoPermissionCode = 403;
inline constexpr ApiCode StatusContainNoPermissionTaskCode = 10011;
inline constexpr ApiCode StatusTaskPlayItemEmptyCode = 10015;
inline constexpr ApiCode StatusTaskRandomContainCtrlCode = 10016;
inline constexpr ApiCode StatusTaskRandomTimeSettingCode = 10017;
inline constexpr ApiCode StatusTaskDurationInvalidCode = 10018;
inline constexpr ApiCode StatusTaskLoopDateEmptyCode = 10019;
inline constexpr ApiCode StatusGroupNameRequiredCode = 10021;
inline constexpr ApiCode StatusMoveGroupIDRequiredCode = 10022;
inline constexpr ApiCode StatusDeleteGroupIDRequiredCode = 10023;
inline constexpr ApiCode StatusDeleteRootGroupForbidCode = 10024;

struct DataRes {
    ApiCode Status = 0;
    std::string Msg;
    json::Value Data;  // left out when empty
};
constexpr auto NvFields(std::type_identity<DataRes>) {
    using json::Field;
    return std::tuple{Field("status", &DataRes::Status), Field("msg", &DataRes::Msg),
                      Field("data", &DataRes::Data).OmitEmpty()};
}

// One page of a list.
struct ListRes {
    std::int64_t Total = 0;
    json::Value List;
};
constexpr auto NvFields(std::type_identity<ListRes>) {
    using json::Field;
    return std::tuple{Field("total", &ListRes::Total), Field("list", &ListRes::List)};
}

// Fills the code table; start-up calls it once, before any reply.
void InitCodeTable();

// The message of a code: "en", "us" and "en-us" (any case) give English, every
// other language Chinese; a code outside the table gives "".
std::string getErrorMsg(std::string_view language, ApiCode code);

// The envelope that answers `code`: success carries the data; any other code
// drops it, and a text given as data replaces the message.
DataRes MakeDataRes(ApiCode code, const json::Value& data = nullptr);

// Answers the request with HTTP 200 and the envelope of `code`.
void Response(websrv::Context& c, ApiCode code, const json::Value& data = nullptr);

}  // namespace nv::common::httputils
