// The bodies of the commands, named by the command table (commands.cpp).
// Each is a function of the body type of its row's kind (command_table.h):
// a thin adapter that takes the shared workspace or pairing host out of the
// state, makes exactly one call, and answers the call's value as its record
// (records.h) or the call's error text unchanged.
//
// Synchronous bodies run on the main thread; blocking bodies on a
// blocking-pool thread (they may block); asynchronous bodies are tasks on a
// runtime worker and await the pairing host.
#pragma once

#include "sorvane/app/command_table.h"

namespace sorvane::app {

// The texts the commands make themselves.
inline constexpr std::string_view kNotLocalFolderText = "Choose a folder on this computer.";
inline constexpr std::string_view kFolderNotSharedText = "The folder could not be shared with your phone.";
// Undo request ids: this prefix and a version-4 UUID.
inline constexpr std::string_view kUndoRequestPrefix = "desktop-undo-";

// runtime_info: {"version":"0.1.0","platform":"linux"}; no arguments, no state.
CommandResult runtime_info_command(const Args& args, const CommandEnv& env);

// Folders and previews (blocking).
CommandResult choose_folder_command(const Args& args, const CommandEnv& env);
CommandResult list_folders_command(const Args& args, const CommandEnv& env);
CommandResult rescan_folder_command(const Args& args, const CommandEnv& env);
CommandResult list_subfolders_command(const Args& args, const CommandEnv& env);
CommandResult create_subfolder_command(const Args& args, const CommandEnv& env);
CommandResult revoke_folder_command(const Args& args, const CommandEnv& env);
CommandResult image_preview_command(const Args& args, const CommandEnv& env);
CommandResult disk_access_blocked_command(const Args& args, const CommandEnv& env);
// Synchronous: they only start a short-lived program.
CommandResult open_trash_command(const Args& args, const CommandEnv& env);
CommandResult open_disk_access_settings_command(const Args& args, const CommandEnv& env);

// Review and history (blocking).
CommandResult session_overview_command(const Args& args, const CommandEnv& env);
CommandResult discard_pending_decision_command(const Args& args, const CommandEnv& env);
CommandResult confirm_pending_batch_command(const Args& args, const CommandEnv& env);
CommandResult list_operations_command(const Args& args, const CommandEnv& env);
CommandResult reconcile_operation_command(const Args& args, const CommandEnv& env);
CommandResult undo_operation_command(const Args& args, const CommandEnv& env);

// Pairing: the service's state and invitations (asynchronous), the paired
// phones (blocking).
boost::asio::awaitable<CommandResult> pairing_service_status_command(Args args, CommandEnv env);
boost::asio::awaitable<CommandResult> start_pairing_service_command(Args args, CommandEnv env);
boost::asio::awaitable<CommandResult> stop_pairing_service_command(Args args, CommandEnv env);
boost::asio::awaitable<CommandResult> create_pairing_invitation_command(Args args, CommandEnv env);
CommandResult list_paired_devices_command(const Args& args, const CommandEnv& env);
CommandResult revoke_paired_device_command(const Args& args, const CommandEnv& env);

}  // namespace sorvane::app
