#pragma once

// The pipeline's request and response script steps: what the chains are given, how what they
// return is applied, and where their console lines and failures go. A failing chain never fails
// the request: the message goes on as it was.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/proxy_core/error.hpp"
#include "tamberlow/proxy_core/headers.hpp"
#include "tamberlow/proxy_core/target.hpp"
#include "tamberlow/scripting/runner.hpp"
#include "tamberlow/scripting/script.hpp"

namespace tamberlow::proxy_core {

// The script list a request took when it arrived, for both of its chains.
using ScriptList = std::shared_ptr<const std::vector<scripting::UserScript>>;

// Applies the headers a script returned against those it was given. A name whose value came
// back as given keeps every value it had, byte for byte (the script saw one value per name, as
// text); a changed or added name gets the returned value unless that name or value is not
// valid, and then the name goes; a name the script dropped goes. Host, Connection,
// Content-Length and Transfer-Encoding are removed and never taken from the script: the
// pipeline sets what the message needs.
void apply_script_header_changes(HeaderMap& headers, const scripting::ScriptHeaders& given,
                                 const scripting::ScriptHeaders& returned);

// A body as scripts see it: the lossy UTF-8 text of a non-empty body of a text type, else none.
std::optional<std::string> script_body_text(std::string_view body,
                                            std::optional<std::string_view> content_type);

// The returned body replaces `body` only when its text differs from the text the script was
// given: the given text stood for bytes that may not be UTF-8, or for no text at all.
void apply_script_body(std::string& body, const std::optional<std::string>& given,
                       const std::optional<std::string>& returned);

// The request as the response scripts see it, taken as it goes upstream: its body as text
// whatever its type.
scripting::ScriptRequest request_script_snapshot(std::string_view method, std::string_view uri,
                                                 const HeaderMap& headers,
                                                 const std::optional<std::string>& body);

// Runs the request chain on the collected request and applies its output: method, URL (the
// destination guard runs again on a new one), headers, body. Ends with an error only when the
// new URL names no host or is refused.
boost::asio::awaitable<std::expected<void, ProxyError>> run_request_script_step(
    const std::shared_ptr<EngineShared>& shared, const ScriptList& scripts, std::string& method,
    RequestTarget& target, HeaderMap& headers, const std::optional<std::string>& content_type,
    std::string& body);

// Runs the response chain and applies its output to the collected response. A status below
// 200 (a client would wait for another response) or above 999 is ignored.
boost::asio::awaitable<void> run_response_script_step(
    const std::shared_ptr<EngineShared>& shared, const ScriptList& scripts,
    const scripting::ScriptRequest& request, unsigned& status, std::string& reason,
    HeaderMap& headers, const std::optional<std::string>& content_type, std::string& body);

// Pushes a chain's failure to the engine's console as a "Script error" entry of `phase`;
// dropped when the engine has no console.
void publish_script_error(const EngineShared& shared, std::string_view phase, std::string message);

}  // namespace tamberlow::proxy_core
