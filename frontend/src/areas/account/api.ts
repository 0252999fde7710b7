// The only caller of the auth, profile and partner services. Records that
// come with tokens are stripped before React Query (the page's memory)
// keeps them; passwords pass straight from the form to the call.
import { useMutation, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { method } from "../../bridge/call";
import { useEvent } from "../../bridge/events";
import type {
  AccountCodeResponse,
  AuthOutcome,
  AuthStatus,
  LinkMicrosoftResponse,
  ModerationBans,
  OfficialProfile,
  OfficialStatus,
  PartnerToken,
  PatchLoginResponse,
  PatchYggUsernameResponse,
  ProfileResponse,
  UploadAvatarResponse,
  UsernameCheck,
  YggSkinInfo,
} from "./types";

const authStatus = method("auth", "Service", "AuthStatus");
const loginVelk = method("auth", "Service", "LoginVelkAPI");
const registerVelk = method("auth", "Service", "RegisterVelkAPI");
const loginMicrosoft = method("auth", "Service", "LoginMicrosoftAndVelkAPI");
const refreshVelk = method("auth", "Service", "RefreshVelkAPI");
const logout = method("auth", "Service", "Logout");
const officialStatus = method("auth", "Service", "OfficialStatus");
const clearProfileCache = method("auth", "Service", "ClearProfileCache");

const getProfile = method("profile", "Service", "GetProfile");
const profileAgain = method("profile", "Service", "Profile");
const moderationBans = method("profile", "Service", "GetModerationBans");
const patchLogin = method("profile", "Service", "PatchLogin");
const patchYggUsername = method("profile", "Service", "PatchYggUsername");
const checkYggUsername = method("profile", "Service", "CheckYggUsername");
const checkYggUsernamePublic = method("profile", "Service", "CheckYggUsernamePublic");
const getYggSkin = method("profile", "Service", "GetYggSkin");
const uploadYggSkinFile = method("profile", "Service", "UploadYggSkin");
const uploadYggSkinData = method("profile", "Service", "UploadYggSkinData");
const uploadYggSkinPreset = method("profile", "Service", "UploadYggSkinPreset");
const setYggSkinModel = method("profile", "Service", "SetYggSkinModel");
const getOfficialSkin = method("profile", "Service", "GetOfficialSkin");
const uploadOfficialSkinFile = method("profile", "Service", "UploadOfficialSkin");
const uploadOfficialSkinData = method("profile", "Service", "UploadOfficialSkinData");
const uploadOfficialSkinPreset = method("profile", "Service", "UploadOfficialSkinPreset");
const setOfficialSkinModel = method("profile", "Service", "SetOfficialSkinModel");
const requestPasswordCode = method("profile", "Service", "RequestPasswordChangeCode");
const changePassword = method("profile", "Service", "ChangeAccountPassword");
const requestEmailCode = method("profile", "Service", "RequestEmailCode");
const confirmEmail = method("profile", "Service", "ConfirmEmail");
const requestEmailChangeOldCode = method("profile", "Service", "RequestEmailChangeOldCode");
const verifyEmailChangeOld = method("profile", "Service", "VerifyEmailChangeOld");
const linkMicrosoft = method("profile", "Service", "LinkMicrosoftAccount");
const uploadAvatarFile = method("profile", "Service", "UploadAvatar");
const uploadAvatarData = method("profile", "Service", "UploadAvatarData");

const cachedImage = method("main", "App", "GetCachedImage");

const getJWT = method("partner", "Service", "GetJWT");
const refreshJWT = method("partner", "Service", "RefreshJWT");
const clearJWT = method("partner", "Service", "ClearJWT");

export const accountKeys = {
  status: ["account", "status"] as const,
  official: ["account", "official"] as const,
  profile: ["account", "profile"] as const,
  bans: ["account", "bans"] as const,
  skin: ["account", "skin"] as const,
  officialSkin: ["account", "officialSkin"] as const,
  partner: ["account", "partner"] as const,
};

type WithTokens = { launcherToken?: string; accessToken?: string; token?: string };

// Copies the record without the keys that hold tokens.
function withoutTokens<T extends object>(r: T & WithTokens): T {
  const { launcherToken: _l, accessToken: _a, token: _t, ...rest } = r;
  return rest as T;
}

// A refusal of the maker's server comes as "<message> | raw=<the reply>":
// the player is shown the message.
export function refusalText(message: string | undefined): string | undefined {
  if (!message) return message;
  const at = message.indexOf(" | raw=");
  return (at >= 0 ? message.slice(0, at) : message).trim();
}

async function outcome(p: Promise<AuthOutcome & WithTokens>): Promise<AuthOutcome> {
  const r = withoutTokens<AuthOutcome>(await p);
  return { ...r, message: refusalText(r.message) };
}

// After a change of who is signed in every account record is stale. A
// read still under way may have begun before the change and is dropped
// first: a query without data yet would otherwise wait for that read
// instead of making a new one.
async function forgetAccount(qc: QueryClient) {
  await qc.cancelQueries({ queryKey: ["account"] });
  await qc.invalidateQueries({ queryKey: ["account"] });
  await dropAccountRecords(qc);
}

// Records the server keeps per account, by the first part of their keys:
// what the account bought and hosts, its friends, chats and calls, and
// the catalog as it was shown to it.
const perAccount = new Set(["commerce", "hosting", "friends", "messenger", "calls", "servers", "modpacks"]);

// Dropped at every change of who is signed in: a query nobody shows goes,
// one on view is read again for the account there is now.
async function dropAccountRecords(qc: QueryClient) {
  const keyed = { predicate: (q: { queryKey: readonly unknown[] }) => perAccount.has(String(q.queryKey[0])) };
  await qc.cancelQueries(keyed);
  qc.removeQueries({ ...keyed, type: "inactive" });
  await qc.resetQueries({ ...keyed, type: "active" });
}

// Nothing of the account that left stays in the page's memory. The status
// is read again in place: a removed query has no observer left to refetch
// it, and the shell would never learn of the sign-out.
async function dropAccount(qc: QueryClient) {
  await qc.cancelQueries({ queryKey: ["account"] });
  qc.removeQueries({ queryKey: ["account"], predicate: (q) => q.queryKey[1] !== accountKeys.status[1] });
  await dropAccountRecords(qc);
  await qc.resetQueries({ queryKey: accountKeys.status });
}

export function useAuthStatus() {
  const qc = useQueryClient();
  useEvent("auth:official", () => {
    void qc.invalidateQueries({ queryKey: accountKeys.status });
    void qc.invalidateQueries({ queryKey: accountKeys.official });
  });
  // The back end names the account whenever it changed, whoever changed it
  // (a sign-in or sign-out outside this page, a session the server refused).
  useEvent<Pick<AuthStatus, "authorized">>("auth:session", (s) => void (s?.authorized ? forgetAccount(qc) : dropAccount(qc)));
  return useQuery({
    queryKey: accountKeys.status,
    queryFn: async () => withoutTokens<AuthStatus>(await authStatus<AuthStatus & WithTokens>()),
  });
}

export function useOfficialStatus(enabled: boolean) {
  return useQuery({ queryKey: accountKeys.official, queryFn: () => officialStatus<OfficialStatus>(), enabled });
}

function useForgetAccount() {
  const qc = useQueryClient();
  return () => forgetAccount(qc);
}

export function useLogin() {
  const forget = useForgetAccount();
  return useMutation({
    mutationFn: ({ login, password }: { login: string; password: string }) => outcome(loginVelk(login, password)),
    onSuccess: (r) => r.ok && forget(),
  });
}

export function useRegister() {
  const forget = useForgetAccount();
  return useMutation({
    mutationFn: ({ email, password, username }: { email: string; password: string; username: string }) =>
      outcome(registerVelk(email, password, username)),
    onSuccess: (r) => r.ok && forget(),
  });
}

export function useMicrosoftLogin() {
  const forget = useForgetAccount();
  return useMutation({ mutationFn: () => outcome(loginMicrosoft()), onSuccess: (r) => r.ok && forget() });
}

export function useRefreshSession() {
  const forget = useForgetAccount();
  return useMutation({
    mutationFn: async () => {
      const r = await outcome(refreshVelk());
      await clearProfileCache<boolean>();
      return r;
    },
    onSettled: forget,
  });
}

export function useLogout() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: () => outcome(logout()),
    onSuccess: () => void dropAccount(qc),
  });
}

export function checkNicknamePublic(name: string): Promise<UsernameCheck> {
  return checkYggUsernamePublic<UsernameCheck>(name);
}

export function checkNickname(name: string): Promise<UsernameCheck> {
  return checkYggUsername<UsernameCheck>(name);
}

export function useProfile(enabled = true) {
  return useQuery({ queryKey: accountKeys.profile, queryFn: () => getProfile<ProfileResponse>(), enabled });
}

// A read past every cache, for "refresh" on the profile page.
export function useReloadProfile() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async () => {
      await clearProfileCache<boolean>();
      return profileAgain<ProfileResponse>();
    },
    onSuccess: (p) => {
      qc.setQueryData(accountKeys.profile, p);
      void qc.invalidateQueries({ queryKey: accountKeys.status });
    },
  });
}

export function useModerationBans() {
  return useQuery({ queryKey: accountKeys.bans, queryFn: () => moderationBans<ModerationBans>() });
}

function useProfileChange<A, R>(fn: (a: A) => Promise<R>) {
  const forget = useForgetAccount();
  return useMutation({ mutationFn: fn, onSuccess: () => forget() });
}

export const usePatchLogin = () => useProfileChange((login: string) => patchLogin<PatchLoginResponse>(login));
export const usePatchNickname = () =>
  useProfileChange((name: string) => patchYggUsername<PatchYggUsernameResponse>(name));

export function useYggSkin() {
  return useQuery({ queryKey: accountKeys.skin, queryFn: () => getYggSkin<YggSkinInfo>() });
}

export function useOfficialSkin(enabled: boolean) {
  return useQuery({ queryKey: accountKeys.officialSkin, queryFn: () => getOfficialSkin<OfficialProfile>(), enabled });
}

// A picture from the page (bytes) or from a path the player typed.
export type Picture = { data: string } | { path: string };

export const useUploadSkin = () =>
  useProfileChange(({ picture, model }: { picture: Picture; model: string }) =>
    "data" in picture ? uploadYggSkinData<null>(picture.data, model) : uploadYggSkinFile<null>(picture.path, model),
  );
export const useSkinPreset = () => useProfileChange((model: string) => uploadYggSkinPreset<null>(model));
export const useSkinModel = () => useProfileChange((model: string) => setYggSkinModel<null>(model));

export const useUploadOfficialSkin = () =>
  useProfileChange(({ picture, model }: { picture: Picture; model: string }) =>
    "data" in picture
      ? uploadOfficialSkinData<OfficialProfile>(picture.data, model)
      : uploadOfficialSkinFile<OfficialProfile>(picture.path, model),
  );
export const useOfficialSkinPreset = () =>
  useProfileChange((variant: string) => uploadOfficialSkinPreset<OfficialProfile>(variant));
export const useOfficialSkinModel = () =>
  useProfileChange((variant: string) => setOfficialSkinModel<OfficialProfile>(variant));

export const useUploadAvatar = () =>
  useProfileChange((picture: Picture) =>
    "data" in picture ? uploadAvatarData<UploadAvatarResponse>(picture.data) : uploadAvatarFile<UploadAvatarResponse>(picture.path),
  );

export const requestPasswordChange = () => requestPasswordCode<AccountCodeResponse>();
export const changeAccountPassword = (code: string, next: string) => changePassword<null>(code, next);
export const requestEmail = (email: string) => requestEmailCode<AccountCodeResponse>(email);
export const confirmEmailCode = (email: string, code: string) => confirmEmail<null>(email, code);
export const requestOldEmailCode = () => requestEmailChangeOldCode<AccountCodeResponse>();
export const verifyOldEmail = (code: string) => verifyEmailChangeOld<null>(code);

export const useLinkMicrosoft = () => useProfileChange(() => linkMicrosoft<LinkMicrosoftResponse>());

// The partner token's state only: the token itself stays out of the page.
const partnerKey = "servers";
export function usePartnerToken(enabled: boolean) {
  return useQuery({
    queryKey: accountKeys.partner,
    queryFn: async () => withoutTokens<PartnerToken>(await getJWT<PartnerToken & WithTokens>(partnerKey)),
    enabled,
  });
}
export function useRenewPartnerToken() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async () => {
      await clearJWT<null>(partnerKey);
      return withoutTokens<PartnerToken>(await refreshJWT<PartnerToken & WithTokens>(partnerKey));
    },
    onSuccess: (t) => qc.setQueryData(accountKeys.partner, t),
  });
}

// A remote picture as a data: URI from the launcher's image cache: a skin
// drawn in WebGL must not come from another origin.
export function useImageData(url: string | undefined) {
  return useQuery({
    queryKey: ["account", "image", url],
    queryFn: () => cachedImage<string>(url),
    enabled: Boolean(url),
    staleTime: Infinity,
  });
}
