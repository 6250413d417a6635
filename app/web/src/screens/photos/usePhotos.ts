// The photos screen's state. It lives in the frame, not in the screen, so the
// open folders, the selection and the page count survive screen changes and
// feed the phone and review screens.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, inShell } from '../../shell';
import { notice, type Notice } from '../../components/ErrorNotice';
import type { FolderInfo, ImageInfo } from '../../types';

export const PAGE_SIZE = 48;
export const FOLDER_LIMIT = 8;

export interface PhotosState {
  folders: FolderInfo[];
  selected: FolderInfo | null;
  busy: boolean;
  pageCount: number;
  subfolders: string[];
  diskBlocked: boolean;
  createdName: string | null;
  inspecting: ImageInfo | null;
  select(id: string): void;
  choose(): Promise<void>;
  rescan(): Promise<void>;
  remove(): Promise<void>;
  showMore(): void;
  inspect(image: ImageInfo | null): void;
  folderCreated(name: string, subfolders: string[]): void;
  checkDiskAccess(): void;
  openDiskAccessSettings(): void;
}

// The list of open folders is asked for as the page starts, before the first
// render, so it arrives while the frame is still being drawn. The photos
// state takes it once; any later load asks afresh.
let startingList: Promise<FolderInfo[]> | null = null;

export function startFolderList(): void {
  if (!inShell() || startingList) return;
  startingList = invoke('list_folders');
  // Handled when taken; until then a failure is not an unhandled one.
  startingList.catch(() => undefined);
}

function takeFolderList(): Promise<FolderInfo[]> {
  const list = startingList ?? invoke('list_folders');
  startingList = null;
  return list;
}

export function usePhotos(setFrameNotice: (n: Notice | null) => void): PhotosState {
  const shell = inShell();
  const [folders, setFolders] = useState<FolderInfo[]>([]);
  const [selectedId, setSelectedId] = useState('');
  const [busy, setBusy] = useState(false);
  const [pageCount, setPageCount] = useState(PAGE_SIZE);
  const [subfolders, setSubfolders] = useState<string[]>([]);
  const [diskBlocked, setDiskBlocked] = useState(false);
  const [createdName, setCreatedName] = useState<string | null>(null);
  const [inspecting, setInspecting] = useState<ImageInfo | null>(null);
  const busyRef = useRef(false);
  const selectedRef = useRef('');
  selectedRef.current = selectedId;
  const foldersRef = useRef(folders);
  foldersRef.current = folders;

  const selected = folders.find((f) => f.id === selectedId) ?? null;

  // Loaded once per start; afterwards only this screen's actions change it.
  useEffect(() => {
    if (!shell) return;
    takeFolderList().then(
      (list) => {
        setFolders(list);
        setSelectedId(list[0]?.id ?? '');
      },
      (error) => setFrameNotice(notice('photos.errRestore', error)),
    );
  }, [shell, setFrameNotice]);

  const checkDiskAccess = useCallback(() => {
    const folderId = selectedRef.current;
    if (!shell || !folderId) return;
    invoke('disk_access_blocked', { folderId }).then(
      (blocked) => {
        if (selectedRef.current === folderId) setDiskBlocked(blocked);
      },
      () => {
        // The check is advisory: a failure leaves the card as it was.
      },
    );
  }, [shell]);

  // Selection change, the first selection included.
  useEffect(() => {
    setCreatedName(null);
    setSubfolders([]);
    setDiskBlocked(false);
    if (!shell || !selectedId) return;
    let current = true;
    invoke('list_subfolders', { folderId: selectedId }).then(
      (names) => current && setSubfolders(names),
      () => current && setSubfolders([]),
    );
    checkDiskAccess();
    return () => {
      current = false;
    };
  }, [shell, selectedId, checkDiskAccess]);

  // While access is blocked, coming back to the window (for instance from
  // the settings) checks again.
  useEffect(() => {
    if (!diskBlocked) return;
    window.addEventListener('focus', checkDiskAccess);
    return () => window.removeEventListener('focus', checkDiskAccess);
  }, [diskBlocked, checkDiskAccess]);

  // Folder actions run one at a time; each clears the frame's notice and
  // closes the inspector first. An action that changed the folders (its work
  // answers anything but false) starts the grid again at one page.
  const folderAction = useCallback(
    async (work: () => Promise<boolean | void>, failure: (error: unknown) => Promise<void> | void) => {
      if (busyRef.current) return;
      busyRef.current = true;
      setBusy(true);
      setFrameNotice(null);
      setInspecting(null);
      try {
        if ((await work()) !== false) setPageCount(PAGE_SIZE);
      } catch (error) {
        await failure(error);
      } finally {
        busyRef.current = false;
        setBusy(false);
      }
    },
    [setFrameNotice],
  );

  const choose = useCallback(
    () =>
      folderAction(
        async () => {
          const folder = await invoke('choose_folder');
          if (folder === null) return false; // cancelled: nothing changes
          setFolders((list) => (list.some((f) => f.id === folder.id) ? list.map((f) => (f.id === folder.id ? folder : f)) : [...list, folder]));
          setSelectedId(folder.id);
        },
        async (error) => {
          setFrameNotice(notice('photos.errChoose', error));
          // A choice can fail after the folder was opened (sharing it with
          // the phones failed): list again so that it does not stay hidden.
          try {
            const list = await invoke('list_folders');
            setFolders(list);
            setSelectedId((id) => (list.some((f) => f.id === id) ? id : (list[0]?.id ?? '')));
          } catch {
            // The notice already tells that something went wrong.
          }
        },
      ),
    [folderAction, setFrameNotice],
  );

  const rescan = useCallback(() => {
    const folderId = selectedRef.current;
    if (!folderId) return Promise.resolve();
    return folderAction(
      async () => {
        const folder = await invoke('rescan_folder', { folderId });
        setFolders((list) => list.map((f) => (f.id === folder.id ? folder : f)));
      },
      (error) => {
        setFrameNotice(notice('photos.errOpen', error));
        // The desktop keeps a folder whose scan failed open but empty.
        setFolders((list) => list.map((f) => (f.id === folderId ? { ...f, images: [] } : f)));
      },
    );
  }, [folderAction, setFrameNotice]);

  const remove = useCallback(() => {
    const folderId = selectedRef.current;
    if (!folderId) return Promise.resolve();
    return folderAction(
      async () => {
        await invoke('revoke_folder', { folderId });
        const rest = foldersRef.current.filter((f) => f.id !== folderId);
        setFolders(rest);
        setSelectedId(rest[0]?.id ?? '');
      },
      (error) => setFrameNotice(notice('photos.errOpen', error)),
    );
  }, [folderAction, setFrameNotice]);

  const select = useCallback((id: string) => {
    setSelectedId(id);
    setInspecting(null);
    setPageCount(PAGE_SIZE);
  }, []);

  const openDiskAccessSettings = useCallback(() => {
    invoke('open_disk_access_settings').catch((error) => setFrameNotice(notice('photos.errSettings', error)));
  }, [setFrameNotice]);

  return {
    folders,
    selected,
    busy,
    pageCount,
    subfolders,
    diskBlocked,
    createdName,
    inspecting,
    select,
    choose,
    rescan,
    remove,
    showMore: () => setPageCount((n) => n + PAGE_SIZE),
    inspect: setInspecting,
    folderCreated: (name, names) => {
      setSubfolders(names);
      setCreatedName(name);
    },
    checkDiskAccess,
    openDiskAccessSettings,
  };
}
