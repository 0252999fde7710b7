// The self-update records of the main bound object and its events.
export interface LauncherUpdateStatus {
  status: boolean;
  updateAvailable: boolean;
  currentVersion: string;
  latestVersion?: string;
  releaseId?: string;
  channel?: string;
  updateMode?: string;
  artifactKind?: string;
  packagePath?: string;
  requiresManualInstall?: boolean;
  mandatory?: boolean;
  rollback?: boolean;
  message?: string;
}

// "launcher:update": a step of the update with the status after it.
export interface UpdateEvent {
  phase: string;
  step: "checked" | "check_failed" | "not_required" | "downloading" | "downloaded" | "started" | "start_failed" | string;
  status: LauncherUpdateStatus;
}

// "launcher:update:progress"; percent is -1 while the size is unknown.
export interface UpdateProgress {
  downloaded: number;
  total: number;
  percent: number;
}
