// The client's side of a publish session on the upload service: init with
// the pack record, numbered chunks and a complete per missing file, the
// logo, and finalize. A session's requests stay on the node its init
// chose, whatever later sessions choose.
#include <charconv>

#include "backend/velkapi/modpacks/core.h"
#include "core/goformat.h"

namespace kx::velkapi::modpacks {

using strings::TrimSpace;

namespace {

// Session members as the upload service sends them, whether at the top level of a reply or inside
// a "session" or "data" object. The three file lists stay separate here because snapshot and
// missingFiles choose among them in different orders.
struct publishStateNested {
  std::string SessionID, PublishSessionID;
  IDString BuildID;
  std::string ModpackUUID, BuildStatus, ModpackStatus;
  std::vector<PublishBuildFile> MissingFiles, BuildFiles, Files;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = publishStateNested;
    return fields(field("session_id", &R::SessionID), field("publish_session_id", &R::PublishSessionID),
                  field("build_id", &R::BuildID), field("modpack_uuid", &R::ModpackUUID),
                  field("build_status", &R::BuildStatus), field("modpack_status", &R::ModpackStatus),
                  field("missing_files", &R::MissingFiles), field("build_files", &R::BuildFiles),
                  field("files", &R::Files));
  }
};

// Inherits the nested members so that a flat reply decodes straight into the envelope. Session and
// Data catch the same members one level down, and decodePublishState folds them in, so later code
// reads the inherited members alone.
struct publishStateEnvelope : publishStateNested {
  bool Status = false;
  std::string Message, Error;
  std::optional<publishStateNested> Session, Data;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using N = publishStateNested;
    using R = publishStateEnvelope;
    return fields(field("status", &R::Status), field("message", &R::Message), field("error", &R::Error),
                  field("session_id", &N::SessionID), field("publish_session_id", &N::PublishSessionID),
                  field("build_id", &N::BuildID), field("modpack_uuid", &N::ModpackUUID),
                  field("build_status", &N::BuildStatus), field("modpack_status", &N::ModpackStatus),
                  field("missing_files", &N::MissingFiles), field("build_files", &N::BuildFiles),
                  field("files", &N::Files), field("session", &R::Session), field("data", &R::Data));
  }
};

// Body of a 409 answer to init. It has its own small record because the useful part is the
// suggested uuid, which the session envelope does not read.
struct conflictReply {
  bool status = false;
  std::string message, error, suggested_uuid;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = conflictReply;
    return fields(field("status", &R::status), field("message", &R::message), field("error", &R::error),
                  field("suggested_uuid", &R::suggested_uuid));
  }
};

struct finalizePayload {
  std::string SessionID;
  // Zero means no build id: omitempty then leaves the key out of the finalize request.
  std::uint64_t BuildID = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("session_id", &finalizePayload::SessionID),
                  field("build_id", &finalizePayload::BuildID, omitempty));
  }
};

struct completePayload {
  std::string SessionID;
  // Sent as a JSON number, which is why CompleteUpload parses the text id before it builds this
  // body.
  std::uint64_t BuildFileID = 0;
  std::string UploadToken;
  std::int64_t TotalParts = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = completePayload;
    return fields(field("session_id", &R::SessionID), field("build_file_id", &R::BuildFileID),
                  field("upload_token", &R::UploadToken), field("total_parts", &R::TotalParts));
  }
};

// Fills gaps and never overwrites: a member that already has a value keeps it. With a top-level
// build_status of "ready" and a nested one of "draft", "ready" stays. Texts are trimmed as they
// are copied; a list is taken whole or not at all, never merged.
void applyNestedPublishState(publishStateEnvelope& env, const publishStateNested& n) {
  for (auto [mine, theirs] : {std::pair{&env.SessionID, &n.SessionID}, {&env.PublishSessionID, &n.PublishSessionID},
                              {&env.ModpackUUID, &n.ModpackUUID}, {&env.BuildStatus, &n.BuildStatus},
                              {&env.ModpackStatus, &n.ModpackStatus}}) {
    if (mine->empty()) *mine = TrimSpace(*theirs);
  }
  if (env.BuildID.value.empty()) env.BuildID = n.BuildID;
  for (auto [mine, theirs] : {std::pair{&env.MissingFiles, &n.MissingFiles}, {&env.BuildFiles, &n.BuildFiles},
                              {&env.Files, &n.Files}}) {
    if (mine->empty()) *mine = *theirs;
  }
}

// Shared by the init and finalize decoders. The order of the two merges sets the precedence: top
// level first, then "session", then "data".
Result<publishStateEnvelope> decodePublishState(std::string_view body) {
  publishStateEnvelope env;
  KX_CHECK(json::Unmarshal(body, env));
  if (env.Session) applyNestedPublishState(env, *env.Session);
  if (env.Data) applyNestedPublishState(env, *env.Data);
  // A reply without error text counts as successful, so one that carries just session data and no
  // status flag is not taken for a failure.
  if (!env.Status && env.Error.empty()) env.Status = true;
  return env;
}

// Reduces the merged envelope to the state callers keep. publish_session_id stands in when
// session_id is blank, and the build id comes out as trimmed text whichever JSON type it arrived
// in.
PublishSessionState snapshot(const publishStateEnvelope& env) {
  PublishSessionState s;
  s.SessionID = TrimSpace(env.SessionID);
  if (s.SessionID.empty()) s.SessionID = TrimSpace(env.PublishSessionID);
  s.BuildID = env.BuildID.String();
  s.ModpackUUID = TrimSpace(env.ModpackUUID);
  s.BuildStatus = TrimSpace(env.BuildStatus);
  s.ModpackStatus = TrimSpace(env.ModpackStatus);
  // The widest list wins: build_files, then files, and the missing files when neither of those has
  // entries.
  s.Files = !env.BuildFiles.empty() ? env.BuildFiles : !env.Files.empty() ? env.Files : env.MissingFiles;
  return s;
}

// An explicit missing_files list is returned as it stands, without a look at the upload statuses.
// Otherwise the list is derived from build_files, or from files when that is empty.
std::vector<PublishBuildFile> missingFiles(const publishStateEnvelope& env) {
  if (!env.MissingFiles.empty()) return env.MissingFiles;
  const auto& all = !env.BuildFiles.empty() ? env.BuildFiles : env.Files;
  std::vector<PublishBuildFile> out;
  for (const auto& f : all) {
    std::string st = strings::ToLower(TrimSpace(f.UploadStatus));
    // The status is compared trimmed and in lower case, so " Partial " still counts as missing. A
    // file with no status is missing too; any other status drops it from the upload list.
    if (st.empty() || st == "waiting" || st == "partial") out.push_back(f);
  }
  return out;
}

// Accepts plain decimal digits from end to end. "42" gives 42, while "", "-1", "+5" and "42x" are
// invalid syntax, and 18446744073709551616, one past the largest value, is out of range. The
// messages follow the wording of Go's strconv.
Result<std::uint64_t> parseUint64(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range)
    return Fail(Sprintf("strconv.ParseUint: parsing %q: value out of range", std::string(s)));
  if (ec != std::errc() || p != s.data() + s.size() || s.empty())
    return Fail(Sprintf("strconv.ParseUint: parsing %q: invalid syntax", std::string(s)));
  return v;
}

// Two checks in order: the reply must decode, then its logical status must be good. The label
// prefixes a logical failure, so the caller can tell which upload step was refused.
Result<StatusResponse> statusReply(std::string_view reply, std::string_view what, std::string_view label) {
  StatusResponse r;
  KX_CHECK(decodeReply(reply, r, what));
  KX_CHECK(normalizeAndValidateStatusResponse(r, label));
  return r;
}

}  // namespace

// Both file views come from the same merged envelope: Session.Files describes the build,
// MissingFiles what is still to be sent.
Result<PublishInitResponse> decodePublishInit(std::string_view body) {
  auto env = KX_TRY(decodePublishState(body));
  PublishInitResponse out;
  out.Status = env.Status;
  out.Message = env.Message;
  out.Error = env.Error;
  out.Session = snapshot(env);
  out.MissingFiles = missingFiles(env);
  return out;
}

// Status stays false and Session stays empty, which together with SuggestedUUID tells the caller
// that the init was refused over a conflict.
Result<PublishInitResponse> decodePublishInitConflict(std::string_view body) {
  auto c = KX_TRY(json::Parse<conflictReply>(body));
  PublishInitResponse out;
  out.Message = TrimSpace(c.message);
  out.Error = TrimSpace(c.error);
  out.SuggestedUUID = TrimSpace(c.suggested_uuid);
  return out;
}

Result<PublishFinalizeResponse> decodePublishFinalize(std::string_view body) {
  auto env = KX_TRY(decodePublishState(body));
  PublishFinalizeResponse out;
  out.Status = env.Status;
  out.Message = env.Message;
  out.Error = env.Error;
  out.Session = snapshot(env);
  return out;
}

// Either flag set to true is enough for success. Otherwise the error text is reported, then the
// message, then a fixed sentence, so a failure never comes back without a reason.
Status normalizeAndValidateStatusResponse(StatusResponse& r, std::string_view label) {
  // A reply with no flag set and no text, such as an empty object, is taken as success, and both
  // flags are raised so callers may test either.
  if (!r.Status && !r.OK && r.Message.empty() && r.Error.empty()) r.Status = r.OK = true;
  if (r.Status || r.OK) return Ok();
  std::string why = TrimSpace(r.Error);
  if (why.empty()) why = TrimSpace(r.Message);
  if (why.empty()) why = "request returned 200 but logical status=false";
  return Fail(Sprintf("%s: %s", std::string(label), why));
}

Result<PublishInitResponse> PublishInit(const Context& ctx, std::string_view meta, std::string_view modpackUUID,
                                        const std::vector<std::int64_t>& categoryIDs,
                                        const std::vector<std::string>& keywords) {
  if (meta.empty()) return Fail("meta.vekta is empty");
  // The earlier choice is dropped before a new origin is prepared. Sessions already pinned keep
  // their own node, since their requests look it up by session id.
  ResetPublishOrigin();
  std::string origin = KX_TRY(PreparePublishOrigin(ctx));
  std::map<std::string, std::string> fields;
  fields["modpack_uuid"] = TrimSpace(modpackUUID);
  // A form field holds text, so a list travels as a JSON array: ids 3 and 7 become "[3,7]". An
  // empty list leaves its field out altogether.
  if (!categoryIDs.empty()) fields["category_ids"] = json::Marshal(categoryIDs);
  if (!keywords.empty()) fields["keywords"] = json::Marshal(keywords);
  auto reply = doMultipart(ctx, true, "/modpacks/publish/init", fields, {"meta", "meta.vekta", meta}, origin);
  if (!reply) {
    // A conflict is returned as a normal result, not an error, so the caller can read the
    // suggested uuid. Other failures pass through unchanged, and in neither case is a session
    // pinned.
    if (auto* h = As<HTTPError>(reply.error()); h && h->StatusCode == 409) return decodePublishInitConflict(h->Body);
    return Fail(reply.error());
  }
  auto out = KX_TRY(decodePublishInit(*reply));
  // Pinned after decoding, because the session id is known only from the reply. The later steps
  // find the node through this entry.
  pinSessionOrigin(out.Session.SessionID, origin);
  return out;
}

Result<StatusResponse> UploadChunk(const Context& ctx, std::string_view sessionID, std::string_view buildFileID,
                                   std::string_view uploadToken, int partNumber, int totalParts,
                                   std::string_view fileName, std::string_view chunk) {
  std::map<std::string, std::string> fields{{"session_id", TrimSpace(sessionID)},
                                            {"build_file_id", TrimSpace(buildFileID)},
                                            {"upload_token", TrimSpace(uploadToken)},
                                            {"part_number", std::to_string(partNumber)},
                                            {"total_parts", std::to_string(totalParts)}};
  std::string name = TrimSpace(fileName);
  // The file part needs a name, so a blank one is replaced by one built from the part number: part
  // 3 becomes "chunk-3.part".
  if (name.empty()) name = Sprintf("chunk-%d.part", partNumber);
  std::string reply = KX_TRY(doMultipart(ctx, true, "/modpacks/publish/upload/chunk", fields,
                                         {"chunk", name, chunk}, sessionOrigin(sessionID)));
  return statusReply(reply, "decode multipart response", "publish upload chunk");
}

Result<StatusResponse> CompleteUpload(const Context& ctx, std::string_view sessionID, std::string_view buildFileID,
                                      std::string_view uploadToken, int totalParts) {
  // The arguments are checked before any request is made: the part count must be positive and the
  // build file id must be a decimal number. The session id and token are only trimmed.
  if (totalParts <= 0) return Fail("publish upload complete: total_parts must be > 0");
  std::string id = TrimSpace(buildFileID);
  if (id.empty()) return Fail("publish upload complete: empty build_file_id");
  auto num = parseUint64(id);
  if (!num) return Fail(Errorf("publish upload complete: build_file_id: %w", num.error()));
  completePayload body{TrimSpace(sessionID), *num, TrimSpace(uploadToken), totalParts};
  std::string reply = KX_TRY(
      doJSON(ctx, true, "POST", "/modpacks/publish/upload/complete", nullptr, &body, sessionOrigin(sessionID)));
  return statusReply(reply, "decode json response", "publish upload complete");
}

// The uuid becomes part of the request path, so a blank one is refused first. The logo belongs to
// the pack and not to a session, hence no session origin is passed.
Result<UpdateLogoResponse> UploadPublishLogo(const Context& ctx, std::string_view modpackUUID,
                                             const UpdateLogoRequest& req) {
  if (TrimSpace(modpackUUID).empty()) return Fail("empty modpackUUID");
  std::string reply = KX_TRY(sendLogo(ctx, "/modpacks" + pathSegment(modpackUUID) + "/logo", req));
  return decodeLogoUpdate(reply);
}

Result<PublishFinalizeResponse> PublishFinalize(const Context& ctx, std::string_view sessionID,
                                                std::string_view buildID) {
  std::string session = TrimSpace(sessionID);
  if (session.empty()) return Fail("publish finalize: empty session_id");
  finalizePayload body{session, 0};
  // The build id is optional. Blank text, or text that is not a decimal number, leaves 0 in the
  // body, and the request then goes out with the session id alone.
  if (std::string b = TrimSpace(buildID); !b.empty()) body.BuildID = parseUint64(b).value_or(0);
  std::string reply =
      KX_TRY(doJSON(ctx, true, "POST", "/modpacks/publish/finalize", nullptr, &body, sessionOrigin(session)));
  auto out = KX_TRY(decodePublishFinalize(reply));
  // Reached only once the reply has decoded. A failed request or an unreadable reply keeps the
  // node, so a repeated finalize goes to the same place.
  forgetSessionOrigin(session);
  return out;
}

}  // namespace kx::velkapi::modpacks
