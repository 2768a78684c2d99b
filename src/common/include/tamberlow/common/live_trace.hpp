#pragma once

#include <string>
#include <string_view>

namespace tamberlow::common::live_trace {

// Timestamps of a saved exchange's way to the page, for the traffic screen's benchmark. Off
// unless the automation build installs a file; then every mark appends "stage id unix_us" to
// it (written out by a thread of its own every 50 ms), and a mark costs a lock and a clock read.
void install(const std::string& path);
bool enabled();
void mark(std::string_view stage, std::string_view id);

// The ids of the traffic events in a page batch ({"missed":N,"items":[["e",name,payload],...]}),
// each payload starting with the summary's id.
void mark_batch(std::string_view stage, std::string_view batch_text);

}  // namespace tamberlow::common::live_trace
