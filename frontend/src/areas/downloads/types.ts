// The download manager's records as the downloads service sends them.
export type TaskStatus = "queued" | "downloading" | "done" | "failed" | "canceled" | "unknown";

export interface TaskContext {
  kind?: string;
  title?: string;
  detail?: string;
  version?: string;
  packId?: string;
}

export interface DownloadTask {
  URL: string;
  Path: string;
  HashType: string;
  Hash: string;
  Size: number;
  context?: TaskContext;
}

export interface TaskSnapshot {
  Task: DownloadTask;
  Status: TaskStatus | string;
  BytesDone: number;
  BytesTotal: number;
  SpeedBps: number;
  Error: string;
  UpdatedAt: number;
}

export interface DownloaderStats {
  BytesDone: number;
  BytesKnown: number;
  SpeedBytesPerS: number;
  ActiveDownloads: number;
  Queued: number;
  Completed: number;
  Failed: number;
}

export interface Snapshot {
  stats: DownloaderStats;
  tasks: TaskSnapshot[];
}

// "download:init", "download:tick" and "download:resync".
export interface SnapshotEvent {
  id: string;
  snapshot: Snapshot;
}

// "download:update": the tasks that changed since the last one.
export interface UpdateEvent {
  id: string;
  stats: DownloaderStats;
  tasks: TaskSnapshot[];
}
