import { useAuthStatus } from "./api";
import { SignInScreen } from "./SignInScreen";

export default function SignInPage() {
  const status = useAuthStatus();
  return <SignInScreen offline={Boolean(status.data?.offlineMode)} />;
}
