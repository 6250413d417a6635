// The command table. Each row: name, kind, arguments in the order they are
// read, body.
#include <array>

#include "sorvane/app/command_bodies.h"
#include "sorvane/app/command_table.h"

namespace sorvane::app {

namespace {

using enum ArgType;

// An empty list for rows whose commands take no arguments; dispatch still passes it to read_args,
// so those rows follow the same path as the rest.
constexpr std::array<ArgDecl, 0> kNone{};
// The names are a contract with the bodies: rescan_folder_command asks for
// args.string("folderId"), so renaming or retyping a declaration means changing each body that
// reads it.
constexpr std::array kFolder{ArgDecl{"folderId", String}};
constexpr std::array kFolderName{ArgDecl{"folderId", String}, ArgDecl{"name", String}};
constexpr std::array kPreview{ArgDecl{"folderId", String}, ArgDecl{"imageId", String}, ArgDecl{"detail", Boolean}};
constexpr std::array kFolderImage{ArgDecl{"folderId", String}, ArgDecl{"imageId", String}};
// confirm_pending_batch_command reads the revision with args.u64, so this type and that accessor
// have to change together.
constexpr std::array kConfirm{ArgDecl{"folderId", String}, ArgDecl{"expectedRevision", U64}};
constexpr std::array kOperation{ArgDecl{"operationId", String}};
// The nullable types pair with the or_null accessors; start_pairing_service_command hands the
// optional value on without choosing a default.
constexpr std::array kBindHost{ArgDecl{"bindHost", StringOrNull}};
constexpr std::array kTtl{ArgDecl{"ttlSecs", I64OrNull}};
constexpr std::array kDevice{ArgDecl{"deviceId", String}};

using enum CommandKind;

// The fourth column is the plain body and the fifth the async one, so Asynchronous rows put
// nullptr before theirs. A row whose kind finds no matching body answers with not_available_text.
// Lookup stops at the first equal name, so a duplicate further down would never run. Keep the
// array size equal to the number of rows: a larger size would add blank rows at the end.
const std::array<CommandRow, 23> kTable{{
    {"runtime_info", Synchronous, kNone, &runtime_info_command},
    {"choose_folder", Blocking, kNone, &choose_folder_command},
    {"list_folders", Blocking, kNone, &list_folders_command},
    {"rescan_folder", Blocking, kFolder, &rescan_folder_command},
    {"list_subfolders", Blocking, kFolder, &list_subfolders_command},
    {"create_subfolder", Blocking, kFolderName, &create_subfolder_command},
    {"revoke_folder", Blocking, kFolder, &revoke_folder_command},
    {"image_preview", Blocking, kPreview, &image_preview_command},
    {"session_overview", Blocking, kFolder, &session_overview_command},
    {"discard_pending_decision", Blocking, kFolderImage, &discard_pending_decision_command},
    {"confirm_pending_batch", Blocking, kConfirm, &confirm_pending_batch_command},
    {"open_trash", Synchronous, kNone, &open_trash_command},
    {"disk_access_blocked", Blocking, kFolder, &disk_access_blocked_command},
    {"open_disk_access_settings", Synchronous, kNone, &open_disk_access_settings_command},
    {"list_operations", Blocking, kNone, &list_operations_command},
    {"reconcile_operation", Blocking, kOperation, &reconcile_operation_command},
    {"undo_operation", Blocking, kOperation, &undo_operation_command},
    {"pairing_service_status", Asynchronous, kNone, nullptr, &pairing_service_status_command},
    {"start_pairing_service", Asynchronous, kBindHost, nullptr, &start_pairing_service_command},
    {"stop_pairing_service", Asynchronous, kNone, nullptr, &stop_pairing_service_command},
    {"create_pairing_invitation", Asynchronous, kTtl, nullptr, &create_pairing_invitation_command},
    {"list_paired_devices", Blocking, kNone, &list_paired_devices_command},
    {"revoke_paired_device", Blocking, kDevice, &revoke_paired_device_command},
}};

}  // namespace

// The span views a table with static storage, so it and pointers to its rows stay valid while
// tasks run.
std::span<const CommandRow> command_table() { return kTable; }

}  // namespace sorvane::app
