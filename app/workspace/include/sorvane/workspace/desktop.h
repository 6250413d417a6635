// Desktop: the one workspace object of the process. It owns everything the
// desktop side keeps between requests: the folder browser with the open
// folders, the connection to the operation journal, the history store, the
// folder store, the two Trash folders, the review sessions of the open
// folders, the workspace gate that serialises every change of folders,
// sessions and batches, the set of batch approvals being applied, and the
// playback service. The interface commands, the background reopen thread, the
// pairing service and the change drivers all work on that same object, shared
// by std::shared_ptr; it is never torn down while the process runs.
//
// One Desktop per data folder: open holds an exclusive flock on the data
// folder's "sorvane.lock" for the Desktop's whole life, taken before any
// store is opened, so a second program on the same data folder (a second
// start of the window, the devserver, the pairing harness, or a second
// Desktop in one process) opens nothing and is answered AlreadyRunning. The
// lock goes with the Desktop (and with the process); its descriptor is
// close-on-exec, so no program the workspace starts keeps it.
//
// Locks, all poisonable (Mutex<T>): a holder that leaves its locked region
// through an exception poisons the mutex for good, the data staying in place.
// bridge::lock answers a poisoned gate, sessions, browser, approvals or
// journal mutex with WorkspaceError::Unavailable; the stores answer their own
// kinds; remote_gate() treats a poisoned gate as busy; folder() reads a
// poisoned browser lock as "not open". A poisoned lock never ends the process.
//
//   folder_browser        the browser lock: every FolderBrowser call; never
//                         held over a scan or a file read, hash or decode
//   journal_db            the operations.sqlite3 connection; the change
//                         drivers hold it for each journal call
//   history_index         its own lock (history.h)
//   folder_memory         its own lock (folder_store.h)
//   open_sessions         the sessions lock: folder id -> Session
//   workspace_gate        guards nothing; held by every change of folders,
//                         sessions and batches (waited for by the interface,
//                         the reopen thread and a phone's open_subfolder;
//                         tried for 2 s by a phone's other changes)
//   approvals_in_progress "source id:batch id" of each batch being applied
//
// Lock order: where two are held together, the workspace gate, then the
// sessions lock, then the folder store. The browser lock, the history lock,
// the journal lock and the approvals lock are each taken and released in
// turn (inside the gate where a gate holder takes them); the browser lock and
// the sessions lock are never held together. No workspace lock is held while
// the gate is waited for.
//
// Errors are WorkspaceError values (error.h); the previews answer the
// browser's own BrowseError kinds and the playback input the pairing
// service's ServiceError, as their callers need.
//
// Desktop is also the pairing service's SourceService (and the pairing host's
// HostWorkspace): the read slots (catalog, session lookup, image pages,
// months, previews, media, playback) never take the gate and hold at most one
// workspace lock at a time, only for in-memory work; control() serves a
// phone's session messages, decisions, batches, batch status, undo and new
// folders, trying the gate for 2 s where it changes something (a phone's
// open_subfolder waits for it, as a folder the user chooses does). Every
// session id is "session-" followed by the folder id, and every source id a
// phone sees is a folder id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "sorvane/base/mutex.h"
#include "sorvane/base/resolution.h"
#include "sorvane/base/sqlite.h"
#include "sorvane/base/unique_fd.h"
#include "sorvane/desktop/folder_browser.h"
#include "sorvane/desktop/playback.h"
#include "sorvane/desktop/preview.h"
#include "sorvane/pairing/host_records.h"
#include "sorvane/pairing/host_workspace.h"
#include "sorvane/pairing/ports.h"
#include "sorvane/protocol/field_rules.h"
#include "sorvane/protocol/json.h"
#include "sorvane/protocol/messages.h"
#include "sorvane/workspace/change_drivers.h"
#include "sorvane/workspace/destinations.h"
#include "sorvane/workspace/error.h"
#include "sorvane/workspace/folder_store.h"
#include "sorvane/workspace/history.h"
#include "sorvane/workspace/session.h"

namespace sorvane::workspace {

using SessionMap = std::map<std::string, Session, std::less<>>;
using ApprovalSet = std::set<std::string, std::less<>>;

// What fetch_folder hands to attach: the listing of a folder that is open
// already (nothing was scanned), or a freshly scanned folder not yet in the
// browser (dropping it changes nothing).
using Fetched = std::variant<browser::AlreadyOpen, browser::Folder>;

// A preview and the revision of the content it was made from (a photo's
// BLAKE3 digest, a video's cheap revision).
struct RevisionedPreview {
  browser::Preview preview;
  std::string revision;
};

// The workspace's mutexes, for the poisoning test hook.
enum class WorkspaceLock : std::uint8_t { Browser, Journal, History, FolderStore, Sessions, Gate, Approvals };

// How a Desktop is built beyond its data folder. The defaults are the
// application's; tests replace them.
struct DesktopOptions {
  // Makes video posters; null: the system's poster maker (ffmpeg, then the
  // thumbnailer).
  browser::PosterGate::PosterFunction poster = nullptr;
  // The playback service; null: one over the data folder's "playback".
  std::shared_ptr<Playback> playback;
  // The program that shows the privacy settings (started with "privacy").
  std::string settings_program = "/usr/bin/gnome-control-center";
  // Test seam: the reopen walk calls it after fetching a remembered folder
  // and before it waits for the gate.
  std::function<void(std::string_view path)> after_reopen_fetch_for_test;
  // Test seam: authorize_subfolder calls it with the child's path after its
  // first look at the path and before the folder is fetched.
  std::function<void(std::string_view path)> before_subfolder_fetch_for_test;
  // Test seam: authorize_subfolder calls it with the child's path after the
  // folder was fetched and before it is checked to be the child.
  std::function<void(std::string_view path)> after_subfolder_fetch_for_test;
  // The program that shows the staged Trash folder (started with its path).
  std::string trash_opener = "/usr/bin/xdg-open";
  // The most decisions one batch of the desktop's confirmation holds (a
  // batch of the pairing protocol holds at most this many); tests lower it.
  std::size_t confirm_batch_size = protocol::kMaxBatchOperations;
  // Called once by open_with_user_trash, on its thread, as soon as the data
  // folder's lock is held (and the folder narrowed to its owner), before
  // anything else in the folder is made or opened; never when the lock is
  // refused or cannot be taken. What else keeps files in the data folder
  // (the window's web storage) starts from here, so it never runs beside
  // another program's, yet its start still overlaps the opening of the
  // stores. Not kept once it was called; must not throw.
  std::function<void()> data_folder_locked;
};

class Desktop final : public pairing::HostWorkspace {
 public:
  // Builds the workspace on `data_folder`, in this order: creates the data
  // folder (with missing parents), each folder made 0700 and synced into the
  // folder holding it; takes the data folder's lock (its "sorvane.lock",
  // made 0600 when missing, never through a link); narrows a data folder of
  // ours that others may enter to 0700 (its contents left as they are);
  // calls options.data_folder_locked; creates "trash" the same way (a
  // failure there is ignored); opens the operation journal; every store's
  // file is made 0600 (sqlite.h); loads or creates the folder-id key; makes
  // the browser; opens the history store, then the folder store; makes the
  // playback service. A failure closes what was opened (files and folders
  // made stay) and answers DataFolderUncreatable, AlreadyRunning (another
  // holds the lock: nothing else is made, opened or called),
  // DataFolderUnlockable (the lock file cannot be opened or locked; nothing
  // is called either), JournalUnopenable, the key's or a store's kind.
  // Blocking; called once at start-up.
  static std::expected<std::shared_ptr<Desktop>, WorkspaceError> open_with_user_trash(
      const std::string& data_folder, std::optional<std::string> user_trash_folder, DesktopOptions options = {});

  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // ---- Fields, in their declared order (the change drivers and the source
  // service reach them directly; take each mutex with bridge::lock).

  Mutex<browser::FolderBrowser>& folder_browser() { return folder_browser_; }
  Mutex<sqlite::Connection>& journal_db() { return journal_db_; }
  HistoryIndex& history_index() { return history_index_; }
  FolderStore& folder_memory() { return folder_memory_; }
  // The data folder's "trash": the application's own (staged) Trash folder.
  const std::string& staged_trash_folder() const { return staged_trash_folder_; }
  // The user's Trash folder found at start-up, if any.
  const std::optional<std::string>& user_trash_folder() const { return user_trash_folder_; }
  Mutex<SessionMap>& open_sessions() { return open_sessions_; }
  Gate& workspace_gate() { return workspace_gate_; }
  Mutex<ApprovalSet>& approvals_in_progress() { return approvals_in_progress_; }
  const std::shared_ptr<Playback>& playback_service() const { return playback_service_; }

  // ---- Locks and open folders

  // The gate for a phone's changes: tried at once, then every 5 ms for at
  // most 2 s (monotonic clock). None when it stayed busy or is poisoned (a
  // poisoned gate gives none at the first try, without waiting).
  std::optional<Gate::Guard> remote_gate();

  // A copy of an open folder's AuthorizedFolder (sharing its handle), taken
  // under the browser lock and used after it; none when the folder is not
  // open or the browser lock is poisoned.
  std::optional<AuthorizedFolder> folder(std::string_view folder_id);

  // ---- Opened folders: selection, reopen, rescan, revoke

  // Authorizes and scans a folder without the gate: the browser lock is held
  // only to authorize; the scan runs without it. Errors: Unavailable, the
  // browser's kinds (ItemUnreadable, TooManyFolders).
  std::expected<Fetched, WorkspaceError> fetch_folder(std::string_view path);

  // Opens the folder the user chose (or a phone's subfolder): holds the gate
  // over fetch, attach and remembering the root. A failure to remember
  // (FolderMemoryUnavailable, FolderMemoryUnwritable) leaves the folder open
  // with its session.
  std::expected<browser::SharedListing, WorkspaceError> authorize_selection(std::string_view path);

  // Starts the thread that reopens the remembered folders (reopen_remembered)
  // and returns its handle at once; the caller detaches it. The thread holds
  // `desktop` until it ends. ReopenUnstartable when no thread can be made.
  static std::expected<std::thread, WorkspaceError> reopen_in_background(std::shared_ptr<Desktop> desktop);

  // The reopen walk: every remembered folder, oldest grant first, is fetched
  // without the gate, then attached under the gate if it is still remembered.
  // A folder that fails is skipped and stays remembered; nothing is reported.
  void reopen_remembered();

  // Rescans an open folder under the gate and drops the pending decisions of
  // images that left it. Errors: Unavailable, FolderAccessUnavailable (not
  // open), ItemUnreadable (the scan failed: the folder stays open, empty,
  // with its session), the folder store's kinds.
  std::expected<browser::SharedListing, WorkspaceError> rescan(std::string_view folder_id);

  // Forgets an open folder under the gate: its rows first (one transaction:
  // every remembered path that opens it now, its session and decisions), then
  // it is closed and its session dropped. A folder that is not open changes
  // nothing. A store failure leaves everything as it was.
  std::expected<void, WorkspaceError> revoke_folder(std::string_view folder_id);

  // The open folders' listings, by name then id. Error: Unavailable.
  std::expected<std::vector<browser::SharedListing>, WorkspaceError> listings();

  // The open folders' ids and names, by name then id. Its one failure is the
  // sentence of Unavailable (the pairing host passes it on unchanged).
  std::expected<std::vector<pairing::DestinationView>, std::string> folder_names() override;

  // Opens the subfolder `name` of the open folder `parent` as a folder of its
  // own, as authorize_selection does (gate, scan, session, remembered root),
  // but only when the folder opened is the very directory found directly
  // beneath the parent's handle, reached through no link: its canonical root
  // must be the parent's root joined with `name`, and its handle the
  // directory (device and inode) that stands at `name` beneath the parent's
  // handle once the scan is done. A directory swapped for a link at any
  // moment therefore never opens a folder outside. Errors: those of
  // authorize_selection, and FolderAccessUnavailable when the check fails
  // (nothing was attached or remembered then).
  std::expected<browser::SharedListing, WorkspaceError> authorize_subfolder(const AuthorizedFolder& parent,
                                                                            std::string_view name);

  // Whether the Trash of the folder's volume is closed to this program for
  // lack of access. Error: FolderNotOpen. No lock is held while the volume is
  // examined.
  std::expected<bool, WorkspaceError> disk_access_blocked(std::string_view folder_id);

  // Starts the system settings' privacy pane without waiting for it.
  // Error: SettingsUnopenable.
  std::expected<void, WorkspaceError> open_disk_access_settings();

  // ---- Review sessions

  // Puts a scanned folder into the browser (an open one stays as it is) and
  // gives it a session: an existing session is kept unchanged; otherwise one
  // is restored from the folder store and cleared of decisions on images no
  // longer listed. The caller holds the gate. A failure after the folder
  // went into the browser leaves it open (without a session when the load
  // failed).
  std::expected<browser::SharedListing, WorkspaceError> attach(Fetched fetched);

  // Removes, in one persisted change, the pending decisions of the folder
  // whose image is not in the folder's id map; nothing is written when none
  // is. The caller holds the gate.
  std::expected<void, WorkspaceError> drop_unlisted(std::string_view folder_id);

  // Discards one pending decision under the gate. FolderNotOpen without a
  // session; a missing decision changes nothing.
  std::expected<void, WorkspaceError> discard_decision(std::string_view folder_id, std::string_view image_id);

  // The session as the interface shows it, read without the gate.
  // Errors: FolderNotOpen, Unavailable.
  std::expected<SessionOverview, WorkspaceError> session_overview(std::string_view folder_id);

  // ---- Destination subfolders

  // Creates the subfolder `name` (validated already) directly beneath the
  // open folder's handle, never through a link. Errors: UnknownFolder,
  // InvalidName, AlreadyExists (a folder or anything else of that name),
  // FolderUncreatable. The callers hold the gate.
  std::expected<void, WorkspaceError> create_child_dir(std::string_view folder_id, std::string_view name);

  // The names of the folder's destinations. Error: UnknownFolder.
  std::expected<std::vector<std::string>, WorkspaceError> subfolders(std::string_view folder_id);

  // Validates the proposed name (InvalidName before any lock), then under the
  // gate creates the subfolder and answers the destinations' names after it.
  std::expected<std::vector<std::string>, WorkspaceError> create_subfolder(std::string_view folder_id,
                                                                         std::string_view proposed);

  // ---- Previews and playback inputs

  // The preview of one image at `resolution`, through the folder's preview
  // cache. The browser lock is held only for the lookups and the cache; the
  // file is read, hashed and decoded (or its poster made) outside every lock.
  // A poisoned browser lock reads as FolderUnavailable; at the final store it
  // only skips caching.
  std::expected<RevisionedPreview, browser::BrowseError> preview_unlocked(std::string_view folder_id,
                                                                          std::string_view image_id,
                                                                          Resolution resolution);

  // The interface's preview: `full` when `detail`, else `thumbnail`; a
  // failure is the browser kind's text.
  std::expected<browser::Preview, WorkspaceError> preview_for_ui(std::string_view folder_id,
                                                                 std::string_view image_id, bool detail);

  // What HLS playback needs of a video (probed outside the browser lock),
  // with browser failures mapped by bridge::service_error; a poisoned browser
  // lock is Unavailable.
  std::expected<PlaybackInput, pairing::ServiceError> playback_input(std::string_view folder_id,
                                                                     std::string_view image_id);

  // ---- The pairing service's source service (SourceService)
  //
  // Every slot runs on one of the service's job threads; failures are
  // ServiceError values: a folder that is not open or an image it does not
  // list (and a cursor or pile that names nothing) is NotFound, a video
  // without a poster frame PosterUnavailable, everything else Unavailable.
  // The device and session-id arguments are not used: the service has
  // checked the session and the grant before it calls.

  // The sessions a device may see: the open folders in `granted` whose
  // session is live, by folder name then id, at most 8; a folder whose name
  // has no display label is left out without counting.
  std::expected<std::vector<protocol::DiscoveredSession>, pairing::ServiceError> session_catalog(
      std::string_view device_id, const std::set<std::string>& granted) override;

  // The folder id of "session-" + folder id when that folder's session is
  // live; none otherwise (also when the sessions lock is poisoned).
  std::optional<std::string> session_source(std::string_view session_id) override;

  // One page of images (the whole folder, or one pile), described outside
  // every lock by up to 4 worker threads: a photo's revision is the BLAKE3
  // digest of the whole file, a video's its cheap revision. An image that
  // cannot be described is left out; a value the protocol would refuse is
  // clamped (sides to 1..1,000,000), replaced (a control character, "/" or
  // "\" of a file name by U+FFFD) or dropped (a duration over 31 days, a
  // size of 2^53 or more), so one odd file never blanks a page. The next
  // cursor is offset + limit while that is below the total.
  std::expected<pairing::ImagePage, pairing::ServiceError> list_images(std::string_view source_id,
                                                              std::string_view session_id,
                                                              std::optional<std::string_view> cursor,
                                                              std::uint32_t limit,
                                                              std::optional<std::string_view> pile,
                                                              std::int32_t utc_offset_minutes) override;

  // The months ("YYYY-MM") of the folder's dated images, newest first, cut
  // to the newest 600 (the most a reply may carry).
  std::expected<std::vector<std::string>, pairing::ServiceError> list_months(std::string_view source_id,
                                                                            std::string_view session_id,
                                                                            std::int32_t utc_offset_minutes) override;

  // preview_unlocked at `resolution`, as JPEG, with the revision of the
  // content read (a photo's digest, a video's cheap revision).
  std::expected<pairing::PreviewData, pairing::ServiceError> preview(std::string_view source_id,
                                                                     std::string_view image_id,
                                                                     Resolution resolution) override;

  // A thumbnail of the file an applied operation moved, only while it is
  // still the very file that was reviewed (same content digest): looked for
  // in the Trash, at the move's destination, then at its old place.
  // NotFound for anything else (unknown or unapplied operation, file gone or
  // changed, a video).
  std::expected<pairing::PreviewData, pairing::ServiceError> operation_preview(
      std::string_view source_id, std::string_view operation_id) override;

  // A video, opened beneath its folder's handle, as a FileMedia with the
  // content type of its extension.
  std::expected<pairing::OpenedMedia, pairing::ServiceError> open_media(std::string_view source_id,
                                                                        std::string_view image_id) override;

  // The HLS playlist of a video (Unavailable at once without ffmpeg).
  std::expected<std::vector<std::uint8_t>, pairing::ServiceError> playback_playlist(
      std::string_view source_id, std::string_view image_id) override;

  // One MPEG-TS segment of a video; NotFound past the last one.
  std::expected<std::vector<std::uint8_t>, pairing::ServiceError> playback_segment(std::string_view source_id,
                                                                                   std::string_view image_id,
                                                                                   std::uint32_t index) override;

  // Carries out one control request of a phone for the session of
  // `source_id` and answers its reply message, or Unavailable, StaleRevision
  // or Rejected. The kinds the pairing service serves itself (list_sessions,
  // list_images, list_months, preview, operation_preview) answer Unavailable.
  pairing::ControlReply control(std::string_view device_id, std::string_view source_id,
                                const protocol::ClientBody& body) override;

  // The session a phone sees for an open folder: its display label as name
  // and the destinations offered to a phone. None when the folder is not open
  // or its name has no label. Reads the subfolders outside every lock.
  std::optional<protocol::DiscoveredSession> discovered_session(std::string_view folder_id,
                                                                std::string_view folder_name);

  // A page of a session's pending decisions: positions [start, start + length).
  struct DecisionPage {
    std::uint64_t start = 0;
    std::uint32_t length = 0;
  };
  // The phone's "session" message (kind "session": the first 100 decisions
  // in image-id order) or "decisions" message (kind "decisions" with a page,
  // and its "nextCursor"), built under the sessions lock. None when the lock
  // is poisoned, the folder has no session, or "decisions" comes without a
  // page.
  std::optional<protocol::json::Value> session_message(std::string_view folder_id, std::string_view kind,
                                                       std::optional<DecisionPage> page);

  // A phone's "batch_status": what became of each operation of `batch` in
  // the session of `folder_id`, read from the approval, the operation
  // bindings, the history and the journal ("unknown", "not_applied",
  // "in_flight", "applied" with its completion time, undo token and whether
  // it was undone, "needs_attention", "conflict"), and the batch's state by
  // the protocol's rule. Changes nothing and takes no gate; each journal read
  // holds the journal lock alone. Unavailable when a lookup fails.
  pairing::ControlReply batch_status(std::string_view folder_id, const protocol::ApplyBatch& batch);

  // A phone's "undo_operation": undoes the applied operation of the session
  // whose journal digest is `undo_token`, recorded under the request key
  // "folder id:undo request id", and answers the "undo_result" message
  // (undone, already undone, unavailable or failed). Unavailable only when
  // the journal cannot be read. Takes no gate.
  pairing::ControlReply phone_undo(std::string_view folder_id, std::string_view operation_id,
                                   std::string_view undo_request_id, std::string_view undo_token);

  // ---- Change drivers: batches, confirmation, undo, reconcile, history
  // (change_drivers.h). The journal mutex is held for one journal call at a
  // time, and across one operation's claim, file change and record; the
  // history store and the browser lock are taken alone, in turn.

  // Applies one approved batch of the session of `source_id` (a folder id)
  // for `origin` ("phone" or "desktop", stored and nothing more). The caller
  // holds the workspace gate for the whole call. While no approval of the
  // batch id is recorded, the session's revision must be the batch's expected
  // one and every operation's decision the session's pending decision on its
  // image (else StaleRevision). The canonical bytes are then bound in the
  // history store before any journal entry: the same bytes bound before
  // replay (judged by the binding, not by the session), other bytes under a
  // used batch or operation id answer one "idempotency_conflict" item per
  // operation and change nothing. The key "source:batch" is in
  // approvals_in_progress while an unfinished approval is applied, and the
  // approval is finished afterwards. Once it is finished (before or by this
  // call) no failed item is retryable: a repeat applies nothing more. When
  // it could not be finished the flags stand, and a repeat tries again what
  // did not run. Answers one item per operation, in order; Unavailable when
  // the session is gone, a lock is poisoned or the history store fails.
  std::expected<std::vector<ItemResult>, BatchError> run_batch(std::string_view source_id, std::string_view origin,
                                                             const protocol::ApplyBatch& batch);

  // The three passes of one bound approval (run_batch's second half; the
  // gate is held): plan every item (binding proof, earlier runs, decision and
  // file checks, journal intent, history row), approve all planned entries at
  // once, execute each and complete its history row; then the decisions whose
  // change ran leave the session in one change written to the folder store
  // first (a refused write leaves memory as it was, so the two never
  // disagree). `payloads` are the batch's canonical operation payloads,
  // `pending` the session's decisions as the run began, `finished` whether
  // the approval was finished before this run. Answers one item per
  // operation, in order; never fails as a whole.
  std::vector<ItemResult> apply_items(std::string_view source_id, std::string_view batch_id, std::string_view origin,
                                      const std::vector<ApplyItem>& items,
                                      const std::vector<OperationPayload>& payloads, const PendingSnapshot& pending,
                                      bool finished);

  // The person at the desktop confirms the folder's pending decisions as the
  // interface showed them at `expected_revision`: under the gate, every
  // pending decision that deletes or moves into a subfolder (in image id
  // order; skips and keeps without a destination stay) becomes one operation
  // "desktop-{uuid}", in new batches "desktop-batch-{uuid}" of at most
  // confirm_batch_size operations, run one after another by run_batch with
  // the origin "desktop" while the gate is held. The first batch names
  // `expected_revision`, each later one the session's revision as the batches
  // before it left it. Answers one result per operation in image id order; a
  // batch that could not run at all answers each of its items with the text
  // below, and does not stop the next. Errors: Unavailable (a poisoned lock,
  // no random source), FolderNotOpen (no session, or no batch could run),
  // PendingChanged (another revision), NothingToApply.
  std::expected<std::vector<ItemResult>, WorkspaceError> confirm_pending(std::string_view folder_id,
                                                                       std::uint64_t expected_revision);

  // The opened folder whose canonical root is exactly `root`, byte for byte;
  // none when no folder is, or the browser lock is poisoned. Holds only the
  // browser lock, only while it looks.
  std::optional<FolderAtRoot> folder_for_root(std::string_view root);

  // The interface's undo of the history row `journal_id` under `request_id`:
  // the message and status of the undo table ("undone", "already_undone",
  // "unavailable", "failed"), or "folder_closed" when the row's folder is not
  // open (nothing read from the journal). Errors: the history store's kinds,
  // UnknownOperation (no history row). Takes no gate.
  std::expected<executor::ChangeAnswer, WorkspaceError> undo(std::string_view journal_id,
                                                           std::string_view request_id);

  // Undoes the applied entry `journal_id` in the opened `folder` under
  // `request_id` (SafeExecutor::undo_operation over the Trash in use), with
  // the journal mutex held throughout. A poisoned journal mutex is
  // ExecError::Invalid "workspace unavailable". Takes no gate.
  std::expected<executor::UndoOutcome, executor::ExecError> run_undo(AuthorizedFolder folder,
                                                                   std::string_view request_id,
                                                                   std::string_view journal_id);

  // Settles the interrupted change of the history row `journal_id` from what
  // lies on disk (SafeExecutor::reconcile_operation), touching no file, and
  // answers the reconcile table's message and status, or "folder_closed".
  // A change concluded as applied gets its completion time. Errors: the
  // history store's kinds, UnknownOperation, Unavailable (poisoned journal
  // mutex). Takes no gate.
  std::expected<executor::ChangeAnswer, WorkspaceError> reconcile(std::string_view journal_id);

  // The 200 newest history rows, newest first, joined with the journal (a
  // row without a journal entry is left out), each with whether it was
  // undone, its open folder's name and what the interface may offer. Errors:
  // the history store's kinds, Unavailable, JournalUnreadable; never a
  // partial list.
  std::expected<std::vector<OperationView>, WorkspaceError> operations();

  // Creates the staged Trash folder (with missing parents) and starts the
  // trash opener on it, not waiting for it (it is reaped). Error:
  // TrashUnopenable. Takes no lock.
  std::expected<void, WorkspaceError> open_trash();

  // ---- Test hooks

  // Poisons one of the workspace's mutexes, as if a holder had failed.
  void poison_for_test(WorkspaceLock which);

 private:
  Desktop(UniqueFd data_folder_lock, browser::FolderBrowser browser, sqlite::Connection journal,
          HistoryIndex history, FolderStore folders, std::string staged_trash_folder,
          std::optional<std::string> user_trash_folder, std::shared_ptr<Playback> playback,
          DesktopOptions options);

  // Declared first so that it is released last, once every store is closed.
  const UniqueFd data_folder_lock_;
  // Fields in the workspace's documented order.
  Mutex<browser::FolderBrowser> folder_browser_;
  Mutex<sqlite::Connection> journal_db_;
  HistoryIndex history_index_;
  FolderStore folder_memory_;
  const std::string staged_trash_folder_;
  const std::optional<std::string> user_trash_folder_;
  Mutex<SessionMap> open_sessions_;
  Gate workspace_gate_;
  Mutex<ApprovalSet> approvals_in_progress_;
  const std::shared_ptr<Playback> playback_service_;
  // Beyond the record: what the application or a test chose at construction.
  const DesktopOptions options_;
};

}  // namespace sorvane::workspace
