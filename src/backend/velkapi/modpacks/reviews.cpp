// Reviews of published packs, owners' replies, likes and reports.
#include "backend/velkapi/modpacks/core.h"

namespace kx::velkapi::modpacks {

using strings::TrimSpace;

namespace {

struct ReviewsEnvelope {
  bool status = false;
  std::string message, error;
  std::vector<Review> reviews, items, data;
  std::int64_t page = 0, per_page = 0, total = 0, total_pages = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using E = ReviewsEnvelope;
    return fields(field("status", &E::status), field("message", &E::message), field("error", &E::error),
                  field("reviews", &E::reviews), field("items", &E::items), field("data", &E::data),
                  field("page", &E::page), field("per_page", &E::per_page), field("total", &E::total),
                  field("total_pages", &E::total_pages));
  }
};

std::string reviewsPath(std::string_view uuid) { return "/api/modpacks" + pathSegment(uuid) + "/reviews"; }
std::string reviewAPIPath(std::string_view uuid, std::string_view reviewID) {
  return reviewsPath(uuid) + pathSegment(reviewID);
}

// A write whose answer is a status: nothing set in a successful reply
// means it went through.
template <class Body>
Result<StatusResponse> statusWrite(const Context& ctx, std::string path, const Body* body) {
  std::string reply = KX_TRY(doJSON(ctx, true, "POST", std::move(path), nullptr, body));
  StatusResponse r;
  KX_CHECK(decodeReply(reply, r, "decode json response"));
  if (!r.Status && !r.OK && r.Message.empty() && r.Error.empty()) r.Status = r.OK = true;
  return r;
}

Status deleteAt(const Context& ctx, std::string path) {
  KX_TRY(doJSON<int>(ctx, true, "DELETE", std::move(path), nullptr, nullptr));
  return Ok();
}

}  // namespace

std::string normalizeReviewSort(std::string_view sort) {
  return strings::ToLower(TrimSpace(sort)) == "popular" ? "popular" : "new";
}

Result<ReviewsResponse> decodeReviews(std::string_view body) {
  ReviewsResponse out;
  ReviewsEnvelope env;
  if (json::Unmarshal(body, env)) {
    auto& list = !env.reviews.empty() ? env.reviews : !env.items.empty() ? env.items : env.data;
    if (!list.empty() || !env.message.empty() || !env.error.empty() || env.total > 0 || env.page > 0 ||
        env.status) {
      out.Status = env.status || env.error.empty();
      out.Message = TrimSpace(env.message);
      out.Error = TrimSpace(env.error);
      out.Items = list;
      out.Reviews = std::move(list);
      out.Page = env.page;
      out.PerPage = env.per_page;
      out.Total = env.total;
      out.TotalPages = env.total_pages;
      return out;
    }
  }
  auto bare = json::Parse<std::vector<Review>>(body);
  if (!bare) return Fail(bare.error());
  out.Status = true;
  out.Total = static_cast<std::int64_t>(bare->size());
  out.Items = *bare;
  out.Reviews = std::move(*bare);
  return out;
}

Result<ReviewsResponse> ListReviews(const Context& ctx, std::string_view uuid, std::int64_t page,
                                    std::int64_t perPage, std::string_view sort) {
  http::Values query;
  if (page > 0) query.Set("page", std::to_string(page));
  if (perPage > 0) query.Set("per_page", std::to_string(perPage));
  query.Set("sort", normalizeReviewSort(sort));
  std::string reply =
      KX_TRY(doJSON<int>(ctx, false, "GET", "/modpacks" + pathSegment(uuid) + "/reviews", &query, nullptr));
  auto out = KX_TRY(decodeReviews(reply));
  if (out.Page < 1 && page > 0) out.Page = page;
  if (out.PerPage < 1 && perPage > 0) out.PerPage = perPage;
  if (out.Total < 1 && !out.Items.empty()) out.Total = static_cast<std::int64_t>(out.Items.size());
  if (out.TotalPages < 1 && out.PerPage > 0 && out.Total > 0)
    out.TotalPages = (out.Total + out.PerPage - 1) / out.PerPage;
  return out;
}

Result<StatusResponse> UpsertReview(const Context& ctx, std::string_view uuid, std::int64_t rating,
                                    std::string_view comment) {
  ReviewUpsertRequest body{rating, std::string(comment)};
  return statusWrite(ctx, reviewsPath(uuid), &body);
}

Status DeleteReview(const Context& ctx, std::string_view uuid) { return deleteAt(ctx, reviewsPath(uuid)); }

Result<StatusResponse> UpsertReviewReply(const Context& ctx, std::string_view uuid, std::string_view reviewID,
                                         std::string_view comment) {
  ReviewReplyRequest body{std::string(comment)};
  return statusWrite(ctx, reviewAPIPath(uuid, reviewID) + "/reply", &body);
}

Status DeleteReviewReply(const Context& ctx, std::string_view uuid, std::string_view reviewID) {
  return deleteAt(ctx, reviewAPIPath(uuid, reviewID) + "/reply");
}

Result<StatusResponse> LikeReview(const Context& ctx, std::string_view uuid, std::string_view reviewID) {
  return statusWrite<int>(ctx, reviewAPIPath(uuid, reviewID) + "/like", nullptr);
}

Status UnlikeReview(const Context& ctx, std::string_view uuid, std::string_view reviewID) {
  return deleteAt(ctx, reviewAPIPath(uuid, reviewID) + "/like");
}

Result<StatusResponse> ReportModpack(const Context& ctx, std::string_view uuid, std::string_view reason,
                                     std::string_view otherReason, std::string_view details) {
  ReportRequest body{std::string(reason), std::string(otherReason), std::string(details)};
  return statusWrite(ctx, "/api/modpacks" + pathSegment(uuid) + "/reports", &body);
}

Result<StatusResponse> ReportReview(const Context& ctx, std::string_view uuid, std::string_view reviewID,
                                    std::string_view reason, std::string_view otherReason,
                                    std::string_view details) {
  ReportRequest body{std::string(reason), std::string(otherReason), std::string(details)};
  return statusWrite(ctx, reviewAPIPath(uuid, reviewID) + "/reports", &body);
}

}  // namespace kx::velkapi::modpacks
