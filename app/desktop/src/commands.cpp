// The command table. Each row: name, kind, arguments in the order they are
// read, body. A row without a body answers that the command is not available
// yet (its arguments are still read and checked).
#include <array>

#include "sorvane/app/command_bodies.h"
#include "sorvane/app/command_table.h"

namespace sorvane::app {

namespace {

using enum ArgType;

constexpr std::array<ArgDecl, 0> kNone{};
constexpr std::array kFolder{ArgDecl{"folderId", String}};
constexpr std::array kFolderName{ArgDecl{"folderId", String}, ArgDecl{"name", String}};
constexpr std::array kPreview{ArgDecl{"folderId", String}, ArgDecl{"imageId", String}, ArgDecl{"detail", Boolean}};
constexpr std::array kFolderImage{ArgDecl{"folderId", String}, ArgDecl{"imageId", String}};
constexpr std::array kConfirm{ArgDecl{"folderId", String}, ArgDecl{"expectedRevision", U64}};
constexpr std::array kOperation{ArgDecl{"operationId", String}};
constexpr std::array kBindHost{ArgDecl{"bindHost", StringOrNull}};
constexpr std::array kTtl{ArgDecl{"ttlSecs", I64OrNull}};
constexpr std::array kDevice{ArgDecl{"deviceId", String}};

using enum CommandKind;

const std::array<CommandRow, 23> kTable{{
    {"runtime_info", Synchronous, kNone, &runtime_info_command},
    {"choose_folder", Blocking, kNone},
    {"list_folders", Blocking, kNone},
    {"rescan_folder", Blocking, kFolder},
    {"list_subfolders", Blocking, kFolder},
    {"create_subfolder", Blocking, kFolderName},
    {"revoke_folder", Blocking, kFolder},
    {"image_preview", Blocking, kPreview},
    {"session_overview", Blocking, kFolder},
    {"discard_pending_decision", Blocking, kFolderImage},
    {"confirm_pending_batch", Blocking, kConfirm},
    {"open_trash", Synchronous, kNone},
    {"disk_access_blocked", Blocking, kFolder},
    {"open_disk_access_settings", Synchronous, kNone},
    {"list_operations", Blocking, kNone},
    {"reconcile_operation", Blocking, kOperation},
    {"undo_operation", Blocking, kOperation},
    {"pairing_service_status", Asynchronous, kNone},
    {"start_pairing_service", Asynchronous, kBindHost},
    {"stop_pairing_service", Asynchronous, kNone},
    {"create_pairing_invitation", Asynchronous, kTtl},
    {"list_paired_devices", Blocking, kNone},
    {"revoke_paired_device", Blocking, kDevice},
}};

}  // namespace

std::span<const CommandRow> command_table() { return kTable; }

}  // namespace sorvane::app
