// The agent tools in process: admission of new data (memory limit, overlay entry limit),
// which the document endpoint itself does not apply to single writes.
#include "server/mcp/mcp_tools.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "collection/alias_registry.hpp"
#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "schema/schema_reader.hpp"
#include "schema/typed_document.hpp"
#include "server/app_state.hpp"

namespace halvex::server {
namespace {

// Calls the tool functions directly with an McpContext built from the fixture's members, so no
// HTTP request is routed. SetUp creates two collections that differ in name and index mode, which
// lets a test show whether a limit holds for both or for one. One test then lowers the memory
// limit and the other fills the overlay, each on its own fresh fixture.
class McpToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->registry = std::make_shared<collection::CollectionRegistry>();
    state_->aliases = std::make_shared<collection::AliasRegistry>();
    for (const char* mode : {"batch", "realtime"}) {
      const std::string text = std::string(R"({"name":")") + mode + R"(","index_mode":")" + mode +
                               R"(","fields":[{"name":"title","type":"string"}]})";
      auto schema = schema::read_schema_text(text);
      ASSERT_TRUE(schema) << schema.error().message;
      ASSERT_TRUE(state_->registry->create_collection(std::move(*schema)));
    }
  }

  ToolResult upsert(std::string_view collection, std::string_view id) {
    // Built anew on each call, so a limit changed in app_ between two calls applies to the next
    // one.
    const McpContext ctx{state_, app_, request_};
    return mcp_tool_upsert_document(
        ctx,
        boost::json::value{{"collection", collection}, {"document", {{"id", id}, {"title", "t"}}}});
  }

  std::shared_ptr<CollectionsState> state_ = std::make_shared<CollectionsState>();
  AppState app_;
  Request request_;  // no key: an in-process caller
};

TEST_F(McpToolsTest, MemoryLimitRefusesNewDocumentsOnly) {
  // Stored before the limit drops, so that the delete at the end has a document to remove.
  ASSERT_FALSE(upsert("batch", "a").is_error);
  app_.memory_limit_bytes = 1;  // the process always uses more
  for (const char* name : {"batch", "realtime"}) {
    const ToolResult r = upsert(name, "b");
    EXPECT_TRUE(r.is_error);
    EXPECT_TRUE(r.text.starts_with("Memory limit exceeded: using ")) << r.text;
    // The limit of 1 byte shows as 0 in whole megabytes. The usage figure varies by run, so just
    // the text around it is compared.
    EXPECT_TRUE(r.text.ends_with(" MB of 0 MB limit. Reject new data until memory is freed."));
  }
  // A delete frees memory: it is not refused.
  const McpContext ctx{state_, app_, request_};
  const ToolResult deleted =
      mcp_tool_delete_document(ctx, boost::json::value{{"collection", "batch"}, {"id", "a"}});
  EXPECT_EQ(deleted.text, R"({"deleted":true,"id":"a"})");
}

TEST_F(McpToolsTest, FullOverlayRefusesUpserts) {
  auto c = state_->registry->get("realtime");
  const auto& schema = *c->schema();
  std::vector<schema::TypedDocument> docs;
  for (int i = 0; i < 10000; ++i) {
    auto d = schema::TypedDocument::from_json(
        boost::json::value{{"id", std::to_string(i)}, {"title", "t"}}, schema, 0);
    ASSERT_TRUE(d);
    docs.push_back(std::move(*d));
  }
  // Written straight to the collection, not through the tool: 10000 distinct ids fill the overlay,
  // and the upsert of x is the first to meet the limit.
  ASSERT_TRUE(c->overlay_write_batch(std::move(docs), {}));
  const ToolResult r = upsert("realtime", "x");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "Overlay full. Retry after compaction.");
  // The limit belongs to the realtime collection's overlay; the batch collection still takes the
  // document.
  EXPECT_FALSE(upsert("batch", "x").is_error);
}

}  // namespace
}  // namespace halvex::server
