#pragma once

#include <optional>
#include <string>
#include <string_view>

// Classification columns of a saved exchange. They are computed once when an exchange is saved so
// that the traffic list can filter and facet on stored values instead of parsing headers.
namespace tamberlow::traffic_storage {

// Label of the client application behind a user-agent text: one of "Slack", "Postman",
// "Microsoft Edge", "Opera", "Firefox", "Electron", "Google Chrome", "Safari", "curl", "Python",
// "Node.js", "Go", "Android app", "Apple app", "Java", "Wget" or "Other". Never fails.
std::string classify_client_app(std::string_view user_agent);

// The bare media type: ASCII lower case, parameters after the first ';' removed, white space
// trimmed; absent when nothing is left.
std::optional<std::string> normalize_content_type(std::optional<std::string_view> value);

// Content category of an exchange: "form", "graphql", "json", "document", "xml", "js", "css",
// "media" or "other". The returned view refers to a static text. `content_type` is the summary
// type (the response's when known, else the request's).
std::string_view content_kind(std::optional<std::string_view> request_content_type,
                              std::optional<std::string_view> response_content_type,
                              std::optional<std::string_view> content_type, std::string_view path,
                              std::string_view query_string);

}  // namespace tamberlow::traffic_storage
