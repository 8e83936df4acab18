/*
 * Turns a numeric reply code and optional data into the JSON envelope and sends it. Response calls
 * MakeDataRes, which takes its message from getErrorMsg, and that reads the one table codeTable
 * holds. Envelopes built here use the Chinese text.
 */
#include "common/httputils/httputils.hpp"
#include "common/utils/text.hpp"

#include <map>
#include <mutex>

namespace nv::common::httputils {
namespace {

struct Messages {
    std::string zh, en;
};

const std::map<ApiCode, Messages>& codeTable() {
    // Built on the first call, which the language makes thread-safe, and constant afterwards, so
    // lookups need no lock.
    static const std::map<ApiCode, Messages> table = {
        {0, {"操作成功", "Success"}},
        {1, {"操作失败", "Failed"}},
        {403, {"无操作权限", ""}},
        {10000, {"资产已存在", ""}},
        {10001, {"资产编号不能为空", ""}},
        {10002, {"资产名称不能为空", ""}},
        {10003, {"资产产品编号不能为空", ""}},
        {10004, {"资产类型不能为空", ""}},
        {10005, {"资产不存在", ""}},
        {10006, {"审核状态不能为空", ""}},
        {10007, {"ID不能为空", ""}},
        {10008, {"不合法的审核状态", ""}},
        {10009, {"该资产存在未完成的维修流程，不可重复申请", ""}},
        {10010, {"无所选分区权限", ""}},
        {10011, {"包含无操作权限的任务", ""}},
        {10012, {"资源不存在", ""}},
        {10013, {"设备不存在", ""}},
        {10014, {"设备未设置开机LOGO", ""}},
        {10015, {"任务执行条目不能为空", ""}},
        {10016, {"随机播放任务不能包含控制条目", ""}},
        {10017, {"随机播放任务执行延时只能使用默认值", ""}},
        {10018, {"不合法的任务时长", ""}},
        {10019, {"任务执行时间配置不能为空", ""}},
        {10020, {"执行时间不能早于当前时间", ""}},
        {10021, {"分组名称不能为空", ""}},
        {10022, {"移动分组ID不能为空", ""}},
        {10023, {"删除分组ID不能为空", ""}},
        {10024, {"禁止删除根分组", ""}},
    };
    return table;
}

}  // namespace

void InitCodeTable() { codeTable(); }

std::string getErrorMsg(std::string_view language, ApiCode code) {
    const auto& table = codeTable();
    auto it = table.find(code);
    if (it == table.end()) return "";
    const std::string lang = utils::ToLowerAscii(language);
    // The whole tag must match after lowering: "EN-US" selects English, while "en-gb" falls back
    // to Chinese.
    const bool english = lang == "en" || lang == "us" || lang == "en-us";
    return english ? it->second.en : it->second.zh;
}

DataRes MakeDataRes(ApiCode code, const json::Value& data) {
    // Data starts as null, so a failure reply leaves the key out.
    DataRes res{code, getErrorMsg("zh", code), nullptr};
    // Code 1 with the text "disk full" sends that as the message; code 1 with an object keeps the
    // table's message and drops the object.
    if (code == 0)
        res.Data = data;
    else if (data.is_string())
        res.Msg = std::string(data.get_string());
    return res;
}

// The outcome travels in the envelope's status, so even code 403 goes out as HTTP 200.
void Response(websrv::Context& c, ApiCode code, const json::Value& data) { c.JSON(200, MakeDataRes(code, data)); }

}  // namespace nv::common::httputils
