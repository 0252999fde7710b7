#include "process.h"

namespace kx::launcher {

std::string buildVersion = "0.5.5";

Result<CommandLine> parseCommandLine(const std::string& program, const std::vector<std::string>& args,
                                     flag::ErrorHandling handling) {
  flag::FlagSet fs(program, handling);
  bool* console = fs.Bool("console", false, "Run console mode (no web window)");
  bool* dev = fs.Bool("dev", false, "enable development diagnostics");
  bool* overlay = fs.Bool("overlay", false, "Run as overlay window");
  bool* crash = fs.Bool("crash", false, "Run as crash window");
  bool* showFriends = fs.Bool("show-friends", false, "show launcher friends modal");
  std::string* connectFriends = fs.String("connect-friends", "", "friend info");
  // Read by the deep links from the arguments themselves.
  fs.Bool("from-card", false, "the links come from a notification card the player clicked");
  std::int64_t* wx = fs.Int("wx", 0, "X координата основного окна");
  std::int64_t* wy = fs.Int("wy", 0, "Y координата основного окна");
  std::string* login = fs.String("login", "", "Login to show");
  std::string* serverName = fs.String("serverName", "", "Server name");
  std::string* avatar = fs.String("avatar", "", "Avatar URL");
  std::string* kind = fs.String("kind", "", "Overlay kind");
  std::string* conversation = fs.String("conversation", "", "Overlay: conversation id for message notifications");
  std::string* path = fs.String("path", "", "Log path");
  bool* chatWindow = fs.Bool("chat-window", false, "Run as messenger window");
  bool* callWindow = fs.Bool("call-window", false, "Run as call window");
  bool* viewerWindow = fs.Bool("viewer-window", false, "Run as media viewer window");
  std::string* callId = fs.String("call-id", "", "Call id for call window");
  std::string* callMode = fs.String("call-mode", "", "incoming|outgoing|join");
  std::uint64_t* conversationId = fs.Uint("conversation-id", 0, "Conversation to open in chat window");

  KX_CHECK(fs.Parse(args));

  CommandLine cl;
  cl.console = *console;
  cl.dev = *dev;
  cl.overlay = *overlay;
  cl.crash = *crash;
  cl.showFriends = *showFriends;
  cl.connectFriends = *connectFriends;
  cl.wx = *wx;
  cl.wy = *wy;
  cl.login = *login;
  cl.serverName = *serverName;
  cl.avatar = *avatar;
  cl.kind = *kind;
  cl.conversation = *conversation;
  cl.path = *path;
  cl.chatWindow = *chatWindow;
  cl.callWindow = *callWindow;
  cl.viewerWindow = *viewerWindow;
  cl.callId = *callId;
  cl.callMode = *callMode;
  cl.conversationId = *conversationId;
  cl.args = fs.Args();
  cl.argv = args;
  return cl;
}

Mode chooseMode(const CommandLine& cl) {
  if (cl.console) return Mode::Console;
  if (cl.overlay) return Mode::Overlay;
  if (cl.crash) return Mode::Crash;
  if (cl.callWindow) return Mode::CallWindow;
  if (cl.viewerWindow) return Mode::ViewerWindow;
  if (cl.chatWindow) return Mode::ChatWindow;
  return Mode::Main;
}

}  // namespace kx::launcher
