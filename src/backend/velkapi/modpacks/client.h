#pragma once
// The client of the published-pack catalog on the maker's API server and
// of its upload service: catalog reads and edits, metadata downloads, the
// publish protocol and reviews. Every request goes through one core that
// picks the server from the path, attaches the account's token, makes one
// exchange and refreshes the token at most once.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/velkapi/modpacks/records.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/http/url.h"

namespace kx::velkapi::modpacks {

// A reply outside 200-299. Carried as the detail of the error the request
// returns, so callers read the status and body back with As<HTTPError>.
struct HTTPError : ErrorDetail {
  std::string Method;
  std::string URL;
  int StatusCode = 0;
  std::string Body;
  HTTPError(std::string m, std::string u, int code, std::string body)
      : Method(std::move(m)), URL(std::move(u)), StatusCode(code), Body(std::move(body)) {}
  std::string Text() const;
};

// Reply bodies beyond this fail the request: a cut record must not pass
// as a whole one.
inline constexpr std::int64_t kMaxReplyBytes = std::int64_t{64} << 20;

// Limits of the client. The process uses the defaults; tests shrink them.
struct Timings {
  std::chrono::nanoseconds request = std::chrono::seconds(90);
  // For hosts carrying the upload marker, which take whole pack files.
  std::chrono::nanoseconds upload = std::chrono::seconds(1500);
  std::chrono::nanoseconds nodeList = std::chrono::seconds(10);
  std::chrono::nanoseconds probe = std::chrono::seconds(4);
  std::chrono::nanoseconds nodeListLife = std::chrono::seconds(300);
};
Timings CurrentTimings();
Timings SetTimings(Timings t);
// The clock that ages the cached node list; nullptr restores the system's.
Clock* SetClock(Clock* c);

// ---------------------------------------------------------------- catalog

Result<PublishedModpackListResponse> ListPublished(const Context& ctx, const PublicListQuery& q);
Result<PublishedModpackDetailResponse> GetPublished(const Context& ctx, std::string_view uuid);
Result<PublishedModpackListResponse> ListMine(const Context& ctx);
Result<CategoriesResponse> ListCategories(const Context& ctx);
Status DeletePublished(const Context& ctx, std::string_view uuid);
Result<UpdatePublishedResponse> UpdatePublished(const Context& ctx, std::string_view uuid,
                                                const UpdatePublishedRequest& req);
Result<UpdateLogoResponse> UpdateLogo(const Context& ctx, std::string_view uuid, const UpdateLogoRequest& req);
Result<std::string> UploadContentImage(const Context& ctx, std::string_view uuid, std::string_view fileName,
                                       std::string_view image);
Result<bool> RecordDownload(const Context& ctx, std::string_view uuid);
Result<std::vector<PackScreenshotDTO>> ListScreenshots(const Context& ctx, std::string_view uuid);
Result<PackScreenshotDTO> UploadScreenshot(const Context& ctx, std::string_view uuid, std::string_view fileName,
                                           std::string_view bytes);
Status DeleteScreenshot(const Context& ctx, std::string_view uuid, std::uint64_t id);

Result<PublishedModpackListResponse> decodePublishedList(std::string_view body);
Result<PublishedModpackDetailResponse> decodePublishedDetail(std::string_view body);
Result<CategoriesResponse> decodeCategories(std::string_view body);
Result<UpdatePublishedResponse> decodePublishedUpdate(std::string_view body);
Result<UpdateLogoResponse> decodeLogoUpdate(std::string_view body);

// ---------------------------------------------------------------- metadata

struct PublishedMetaInfo {
  std::string UUID;
  std::string Fingerprint;
  std::string MetaURL;
  PublishedModpack Modpack;
};

Result<PublishedMetaInfo> ResolvePublishedMeta(const Context& ctx, std::string_view uuid);
Result<std::string> GetMeta(const Context& ctx, std::string_view uuid);
// Build 0 is the current build.
Result<std::string> GetMetaBuild(const Context& ctx, std::string_view uuid, std::uint64_t build);
Result<std::string> DownloadByURL(const Context& ctx, std::string_view url);

// ---------------------------------------------------------------- upload origin

Result<std::string> PreparePublishOrigin(const Context& ctx);
void ResetPublishOrigin();
std::string currentPublishOrigin();

// ---------------------------------------------------------------- publish

Result<PublishInitResponse> PublishInit(const Context& ctx, std::string_view meta, std::string_view modpackUUID,
                                        const std::vector<std::int64_t>& categoryIDs,
                                        const std::vector<std::string>& keywords);
Result<StatusResponse> UploadChunk(const Context& ctx, std::string_view sessionID, std::string_view buildFileID,
                                   std::string_view uploadToken, int partNumber, int totalParts,
                                   std::string_view fileName, std::string_view chunk);
Result<StatusResponse> CompleteUpload(const Context& ctx, std::string_view sessionID, std::string_view buildFileID,
                                      std::string_view uploadToken, int totalParts);
Result<UpdateLogoResponse> UploadPublishLogo(const Context& ctx, std::string_view modpackUUID,
                                             const UpdateLogoRequest& req);
Result<PublishFinalizeResponse> PublishFinalize(const Context& ctx, std::string_view sessionID,
                                                std::string_view buildID);

Result<PublishInitResponse> decodePublishInit(std::string_view body);
Result<PublishInitResponse> decodePublishInitConflict(std::string_view body);
Result<PublishFinalizeResponse> decodePublishFinalize(std::string_view body);
Status normalizeAndValidateStatusResponse(StatusResponse& r, std::string_view label);

// ---------------------------------------------------------------- reviews

std::string normalizeReviewSort(std::string_view sort);
Result<ReviewsResponse> ListReviews(const Context& ctx, std::string_view uuid, std::int64_t page,
                                    std::int64_t perPage, std::string_view sort);
Result<ReviewsResponse> decodeReviews(std::string_view body);
Result<StatusResponse> UpsertReview(const Context& ctx, std::string_view uuid, std::int64_t rating,
                                    std::string_view comment);
Status DeleteReview(const Context& ctx, std::string_view uuid);
Result<StatusResponse> UpsertReviewReply(const Context& ctx, std::string_view uuid, std::string_view reviewID,
                                         std::string_view comment);
Status DeleteReviewReply(const Context& ctx, std::string_view uuid, std::string_view reviewID);
Result<StatusResponse> LikeReview(const Context& ctx, std::string_view uuid, std::string_view reviewID);
Status UnlikeReview(const Context& ctx, std::string_view uuid, std::string_view reviewID);
Result<StatusResponse> ReportModpack(const Context& ctx, std::string_view uuid, std::string_view reason,
                                     std::string_view otherReason, std::string_view details);
Result<StatusResponse> ReportReview(const Context& ctx, std::string_view uuid, std::string_view reviewID,
                                    std::string_view reason, std::string_view otherReason,
                                    std::string_view details);

}  // namespace kx::velkapi::modpacks
