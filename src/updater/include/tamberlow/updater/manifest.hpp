#pragma once

// The update manifest at the endpoint: the newest version, its date and notes, and one archive
// with its signature per platform.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/json_types.hpp"
#include "tamberlow/updater/version.hpp"

namespace tamberlow::updater {

// The archives key of this build's platform.
inline constexpr std::string_view kPlatform = "linux-x86_64";

struct ManifestArchive {
  std::string url;
  // The base64 text of the signature file.
  std::string signature;
};

struct Manifest {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::map<std::string, ManifestArchive> archives;
};

inline constexpr auto json_record(common::json::Tag<ManifestArchive>) {
  namespace j = common::json;
  return j::record<ManifestArchive>("ManifestArchive", j::required("url", &ManifestArchive::url),
                                    j::required("signature", &ManifestArchive::signature));
}

inline constexpr auto json_record(common::json::Tag<Manifest>) {
  namespace j = common::json;
  return j::record<Manifest>(
      "Manifest", j::required("version", &Manifest::version), j::optional("date", &Manifest::date),
      j::optional("notes", &Manifest::notes), j::required("archives", &Manifest::archives));
}

// What a check offers: the manifest's version when it is greater than the running one and the
// manifest has an archive for this platform.
struct Offer {
  std::string version;
  // The release date as the interface shows it.
  std::optional<std::string> date;
  std::optional<std::string> notes;
  ManifestArchive archive;
};

// Reads the manifest strictly (a repeated key or a wrong type is an error); none when nothing is
// offered. Errors begin "invalid update manifest: ".
std::expected<std::optional<Offer>, std::string> read_offer(std::string_view manifest_text,
                                                            const Version& running);

}  // namespace tamberlow::updater
