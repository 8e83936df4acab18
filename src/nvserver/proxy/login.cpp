/*
 * Answers the cloud's login request: it decodes the body, checks the signature of the phone number
 * and only then asks CloudLogin for a token. That order must stay, as CloudLogin is given nothing
 * but the phone number.
 */
#include "common/websrv/token/token.hpp"
#include "nvserver/api/cloud.hpp"
#include "nvserver/proxy/rpc.hpp"
#include "nvserver/proxy/sign.hpp"

#include <chrono>

namespace nv::nvserver::proxy {

namespace json = common::json;

CloudRpcReply LoginReply(const RpcRequest& req) {
    auto param = json::Unmarshal<CloudLoginParam>(req.Param.data);
    if (!param) return FailReply(req.Uuid, param.error().msg);
    if (!SignatureValid(param->Phone, param->Sign)) return FailReply(req.Uuid, kErrSignatureInvalid);
    auto login = api::CloudLogin(param->Phone);
    if (!login) return FailReply(req.Uuid, login.error().msg);
    // A login without a user still succeeds, with status 0.
    const CloudLoginData data{json::FormatTime(std::chrono::system_clock::now()), common::websrv::token::kTokenExpire,
                              login->Token, login->User ? json::ToValue(*login->User) : json::Value(nullptr)};
    return {req.Uuid, 0, "", json::ToValue(data)};
}

}  // namespace nv::nvserver::proxy
