// The records the desktop's commands answer with. Keys and types follow the
// desktop's JSON exactly; the interface never sends these back except for
// ids and the session revision.

export interface ImageInfo {
  id: string;
  filename: string;
}

export interface FolderInfo {
  id: string;
  name: string;
  images: ImageInfo[];
  skipped: number;
  truncated: boolean;
}

export interface DestinationView {
  id: string;
  name: string;
}

export type DecisionAction = 'keep' | 'skip' | 'delete';

export interface PendingDecisionView {
  imageId: string;
  filename: string;
  action: DecisionAction;
  destination: string | null;
  applicable: boolean;
}

export interface SessionView {
  sessionId: string;
  folderId: string;
  folderName: string;
  revision: number;
  imageCount: number;
  destinations: DestinationView[];
  pending: PendingDecisionView[];
}

export type ItemStatus = 'applied' | 'already_applied' | 'failed';

export interface ItemReport {
  operationId: string;
  filename: string;
  status: ItemStatus;
  code: string | null;
  message: string;
}

export type OperationState = 'pending' | 'approved' | 'in_flight' | 'applied' | 'needs_attention';

export interface OperationInfo {
  id: string;
  operationId: string;
  filename: string;
  kind: string;
  destination: string | null;
  origin: string;
  state: OperationState;
  undone: boolean;
  folderName: string | null;
  detail: string | null;
  trashLocation: string | null;
  canUndo: boolean;
  canReconcile: boolean;
  createdAt: number;
  completedAt: number | null;
}

export interface ActionInfo {
  status: string;
  message: string;
}

export interface PreviewInfo {
  dataUrl: string;
  width: number;
  height: number;
}

export interface PairingStatusInfo {
  running: boolean;
  bindAddress: string | null;
  port: number | null;
  fingerprint: string;
  loopbackOnly: boolean;
  suggestedAddress: string | null;
}

export interface InvitationInfo {
  payloadJson: string;
  endpoint: string;
  fingerprint: string;
  expiresAt: string;
  expiresAtUnix: number;
  folders: DestinationView[];
  loopbackOnly: boolean;
}

export interface DeviceInfoView {
  deviceId: string;
  name: string;
  pairedAt: number;
  expiresAt: number;
  revokedAt: number | null;
  folders: string[];
}

type NoArgs = Record<never, never>;

// Every command the interface calls, with its arguments and its answer.
export interface Commands {
  list_folders: [NoArgs, FolderInfo[]];
  choose_folder: [NoArgs, FolderInfo | null];
  rescan_folder: [{ folderId: string }, FolderInfo];
  list_subfolders: [{ folderId: string }, string[]];
  create_subfolder: [{ folderId: string; name: string }, string[]];
  revoke_folder: [{ folderId: string }, null];
  image_preview: [{ folderId: string; imageId: string; detail: boolean }, PreviewInfo];
  disk_access_blocked: [{ folderId: string }, boolean];
  open_disk_access_settings: [NoArgs, null];
  session_overview: [{ folderId: string }, SessionView];
  discard_pending_decision: [{ folderId: string; imageId: string }, null];
  confirm_pending_batch: [{ folderId: string; expectedRevision: number }, ItemReport[]];
  open_trash: [NoArgs, null];
  list_operations: [NoArgs, OperationInfo[]];
  undo_operation: [{ operationId: string }, ActionInfo];
  reconcile_operation: [{ operationId: string }, ActionInfo];
  pairing_service_status: [NoArgs, PairingStatusInfo];
  start_pairing_service: [{ bindHost: string | null }, PairingStatusInfo];
  stop_pairing_service: [NoArgs, PairingStatusInfo];
  create_pairing_invitation: [{ ttlSecs: number | null }, InvitationInfo];
  list_paired_devices: [NoArgs, DeviceInfoView[]];
  revoke_paired_device: [{ deviceId: string }, boolean];
}

export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C][0];
export type CommandResult<C extends CommandName> = Commands[C][1];
