// The settings record as the settings service sends and takes it.
export interface SoundSettings {
  master: number;
  music: number;
  record: number;
  weather: number;
  block: number;
  hostile: number;
  neutral: number;
  player: number;
  ambient: number;
  voice: number;
}

export interface GameDefaults {
  memory: number;
  language: string;
  mouseSensitivity: number;
  fov: number;
  guiScale: number;
  autoJump: boolean;
  maxFps: number;
  sound: SoundSettings | null;
}

export interface Settings {
  autoUpdate: boolean;
  downloadThreads: number;
  maxDownloadThreads: number;
  language: string;
  modpackGet: string;
  canConnect: string;
  sandbox: string;
  sandboxMode: string;
  notifications: boolean;
  notificationSound: boolean;
  messengerNotifications: boolean;
  messengerSound: boolean;
  callSound: boolean;
  chatWindowOnTop: boolean;
  callsAllowHost: boolean;
  messengerStoreMessages: boolean;
  muteWhileInGame: boolean;
  lockMouseInGame: boolean;
  maxMemoryMb: number;
  launcherVersion: string;
  minecraftDefaultSettings: GameDefaults;
}

// The floor the service clamps the game's memory to.
export const MIN_MEMORY_MB = 512;
