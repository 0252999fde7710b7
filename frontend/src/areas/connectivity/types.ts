// The connectivity monitor's status as the connectivity service sends it.
export interface ConnectivityStatus {
  // The launcher's service answers.
  online: boolean;
  // Anything of the internet answers.
  internetOnline: boolean;
  // Unix ms of the last change of online; 0 while none.
  since: number;
  // Unix ms of the last answer of the service; 0 while none.
  lastOnlineAt: number;
  checking: boolean;
  lastError?: string;
}
