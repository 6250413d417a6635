// pairing-harness: drives one PairingHost over the desktop workspace from
// standard input, for black-box tests of the pairing service and of a phone's
// review with a real TLS client. Not part of the application.
//
//   pairing-harness --data DIR --folder PATH [--folder PATH ...]
//
// Opens the workspace on the application data folder DIR (created when
// missing; its databases, key file, "trash" and "playback" live there, the
// identity's secret store in DIR/keychain), with the user's Trash found as
// the application finds it ($XDG_DATA_HOME/Trash/files when that folder
// exists, else moves to the Trash use DIR/trash). Each PATH is opened as a
// person would choose it (opened, scanned, given its session, remembered) and
// shared with every paired phone, as choosing a folder does; remembered
// folders that are not named are not reopened. Video posters and HLS use the
// ffmpeg beside this program, else the one on PATH. Then it starts the
// service on 127.0.0.1 and prints {"fingerprint":"...","port":N}. Then it
// answers each command line with exactly one JSON line:
//   invite [ttl]      the invitation record (it grants every open folder)
//   devices           the list of paired devices
//   revoke DEVICE_ID  true or false
//   status            the status record
//   stop              the status record after stopping
//   start [host]      the status record after starting
// A failure answers {"error":"<text>"}; a folder, workspace or host that
// cannot be opened prints that line and exits 1. End of input stops the
// service and exits 0.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sorvane/pairing/address_policy.h"
#include "sorvane/pairing/host.h"
#include "sorvane/pairing/runtime.h"
#include "sorvane/desktop/poster.h"
#include "sorvane/desktop/trash.h"
#include "sorvane/workspace/desktop.h"

namespace {

using namespace sorvane;
namespace json = sorvane::protocol::json;

constexpr std::string_view kServiceName = "pairing-harness";

void emit(const json::Value& value) {
  std::string line = json::to_sorted(value);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void emit_error(std::string_view text) {
  json::Value v = json::Value::empty_object();
  v.set("error", json::Value::from_string(std::string(text)));
  emit(v);
}

int usage() {
  std::fputs("usage: pairing-harness --data DIR --folder PATH [--folder PATH ...]\n", stderr);
  return 2;
}

// Creates `path` and its missing parents (mode 0700).
bool make_folders(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, negative ? -digit : digit, &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// The ffmpeg the application would ship beside itself, else the first one on
// PATH (a test machine installs it system-wide).
std::optional<std::string> find_ffmpeg() {
  if (auto beside = video::find_ffmpeg()) return beside;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::istringstream dirs{std::string(path)};
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/ffmpeg";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The workspace as the application opens it, with the folders opened as a
// person chooses them. Prints the failure line and answers none on failure.
std::shared_ptr<workspace::Desktop> open_workspace(const std::string& data, const std::vector<std::string>& folders,
                                                   std::vector<std::string>& folder_ids) {
  workspace::DesktopOptions options;
  options.playback = Playback::with(data + "/playback", find_ffmpeg(), playback::kDefaultCacheBudget,
                                    playback::spawn_ffmpeg);
  auto desktop = workspace::Desktop::open_with_user_trash(data, CompositeTrash::user_trash_dir(), std::move(options));
  if (!desktop) {
    emit_error(workspace::error_text(desktop.error()));
    return nullptr;
  }
  for (const std::string& folder : folders) {
    auto listing = (*desktop)->authorize_selection(folder);
    if (!listing) {
      emit_error(std::string(workspace::error_text(listing.error())) + " (" + folder + ")");
      return nullptr;
    }
    folder_ids.push_back((*listing)->id);
  }
  return *desktop;
}

class Harness {
 public:
  Harness(rt::Runtime& runtime, std::shared_ptr<pairing::PairingHost> host) : runtime_(runtime), host_(std::move(host)) {}

  void status_line() {
    auto status = runtime_.block_on(host_->status());
    if (!status) return emit_error("the runtime did not answer");
    emit(pairing::PairingStatusInfo::from(*status, pairing::suggest_lan_address()).to_value());
  }

  void handle(const std::vector<std::string>& words) {
    const std::string& command = words[0];
    if (command == "invite" && words.size() <= 2) {
      std::optional<std::int64_t> ttl;
      if (words.size() == 2) {
        ttl = parse_i64(words[1]);
        if (!ttl) return emit_error("invalid ttl");
      }
      auto info = runtime_.block_on(host_->create_invitation(runtime_, ttl));
      if (!info) return emit_error("the runtime did not answer");
      if (!*info) return emit_error(info->error());
      return emit((*info)->to_value());
    }
    if (command == "devices" && words.size() == 1) {
      auto devices = host_->devices();
      if (!devices) return emit_error(devices.error());
      std::vector<pairing::DeviceInfoView> views;
      for (const auto& device : *devices) views.push_back(pairing::DeviceInfoView::from(device));
      return emit(pairing::device_list_value(views));
    }
    if (command == "revoke" && words.size() == 2) {
      auto revoked = host_->revoke(words[1]);
      if (!revoked) return emit_error(revoked.error());
      return emit(json::Value::from_bool(*revoked));
    }
    if (command == "status" && words.size() == 1) return status_line();
    if (command == "stop" && words.size() == 1) {
      if (!runtime_.block_on(host_->stop())) return emit_error("the runtime did not answer");
      return status_line();
    }
    if (command == "start" && words.size() <= 2) {
      std::optional<std::string> bind_host;
      if (words.size() == 2) bind_host = words[1];
      auto started = runtime_.block_on(host_->start(runtime_, bind_host));
      if (!started) return emit_error("the runtime did not answer");
      if (!*started) return emit_error(started->error());
      return status_line();
    }
    emit_error("unknown command");
  }

 private:
  rt::Runtime& runtime_;
  std::shared_ptr<pairing::PairingHost> host_;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string data;
  std::vector<std::string> folders;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--data" || arg == "--folder") && i + 1 < argc) {
      (arg == "--data" ? data : folders.emplace_back()) = argv[++i];
    } else {
      return usage();
    }
  }
  if (data.empty() || folders.empty()) return usage();
  if (!make_folders(data)) {
    std::fprintf(stderr, "pairing-harness: cannot create %s\n", data.c_str());
    return 1;
  }

  auto runtime = rt::Runtime::start();
  if (!runtime) {
    std::fprintf(stderr, "pairing-harness: %s\n", runtime.error().text().c_str());
    return 1;
  }
  {
    std::vector<std::string> folder_ids;
    auto workspace = open_workspace(data, folders, folder_ids);
    if (!workspace) return 1;
    pairing::HostOptions options;
    options.keychain_root = data + "/keychain";
    options.service_name = std::string(kServiceName);
    auto host = pairing::PairingHost::open(data, workspace, options);
    if (!host) {
      emit_error(host.error());
      return 1;
    }
    // As choosing a folder does: phones paired before see it too.
    for (const std::string& id : folder_ids) {
      if (auto shared = (*host)->share_folder(id); !shared) {
        emit_error(shared.error());
        return 1;
      }
    }

    auto started = (*runtime)->block_on((*host)->start(**runtime, std::string("127.0.0.1")));
    if (!started || !*started) {
      emit_error(started ? started->error() : std::string("the runtime did not answer"));
      return 1;
    }
    json::Value ready = json::Value::empty_object();
    ready.set("port", json::Value::from_u64((*started)->port.value_or(0)));
    ready.set("fingerprint", json::Value::from_string((*started)->fingerprint));
    emit(ready);

    Harness harness(**runtime, *host);
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words_in(line);
      std::vector<std::string> words;
      for (std::string word; words_in >> word;) words.push_back(word);
      if (words.empty()) continue;
      harness.handle(words);
    }
    (*runtime)->block_on((*host)->stop());
  }
  (*runtime)->stop();
  return 0;
}
