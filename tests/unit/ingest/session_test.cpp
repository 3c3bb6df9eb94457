// The ingest codecs and the session's handling of each message, without sockets.
#include "ingest/session.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "common/allocator.hpp"
#include "persistence/binary_document.hpp"

namespace halvex::ingest {
namespace {

// Feeds hand-built bytes to the codecs and compares the results byte for byte, then drives one
// session through handle_message, each reply depending on what earlier sends left in session_. The
// fixture registers a batch collection, "books", and a realtime one, "live", and replaces the
// session's outside effects with lambdas that read or record fixture members, so a test changes a
// member between two sends to change the next reply. Commits are only captured; one test later
// runs a captured build itself. The last test leaves the session aside and checks vector lengths
// in the record format.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Decoding checks the layout alone: type byte, length-prefixed UTF-8 strings and fixed-width
// numbers. For example, {1, 0, 0, 0, 1, 'a'} gives a type, a length of 1 and the name "a", then
// runs out at the u8 that has to follow.
TEST(ClientMessageDecode, Table) {
  struct Case {
    std::vector<std::uint8_t> payload;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {bytes({7}), "unknown client message type: 0x07"},
      {bytes({0}), "unknown client message type: 0x00"},
      {bytes({0xff}), "unknown client message type: 0xff"},
      {bytes({1, 0, 0, 0, 1, 'a'}), "unexpected end of data reading u8"},
      {bytes({1, 0, 0, 0, 9, 'a', 0}), "unexpected end of data reading string"},
      {bytes({1, 0, 0, 0, 1, 0xff, 0}),
       "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {bytes({1, 0, 0, 0, 1, 'a', 0, 9, 9}), ""},  // trailing bytes ignored
      {bytes({2, 0, 0, 0}), "unexpected end of data reading u32"},
      {bytes({2, 0, 0, 0, 3}), ""},  // the count is checked when carried out
      {bytes({3, 1, 2, 3}), ""},
      {bytes({4}), ""},
      {bytes({5, 0, 0, 0, 1, 'a', 7, 0, 0, 0, 0}), ""},
      {bytes({5, 0, 0, 0, 1, 'a', 0, 0, 0}), "unexpected end of data reading u32"},
  };
  for (const Case& c : cases) {
    auto decoded = ClientMessage::decode(c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << decoded.error();
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
}

// Numbers go out high byte first: 1000 is 0x3E8, hence 0, 0, 3, 0xE8 after the type byte. The
// error message takes 1 type byte, 2 for the code, 4 for the length and 25 of text, 32 in all, and
// frame() adds 4 more.
TEST(ServerMessageEncode, ExactBytes) {
  EXPECT_EQ((ServerMessage{Backpressure{1000}}.encode()), bytes({0x13, 0, 0, 3, 0xE8}));
  EXPECT_EQ((ServerMessage{Ack{1, 2}}.encode()),
            bytes({0x10, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}));
  const auto e =
      ServerMessage{ErrorMessage{IngestErrorCode::NoActiveSession, "No active ingest session."}}
          .encode();
  ASSERT_EQ(e.size(), 32u);
  EXPECT_EQ(std::vector<std::uint8_t>(e.begin(), e.begin() + 7), bytes({0x12, 0, 4, 0, 0, 0, 25}));
  EXPECT_EQ(frame(e).size(), 36u);
}

TEST(FrameLength, Limits) {
  EXPECT_EQ(check_frame_length(0), "zero-length frame");
  EXPECT_FALSE(check_frame_length(1));
  EXPECT_FALSE(check_frame_length(1u << 30));
  EXPECT_EQ(check_frame_length((1u << 30) + 1),
            "frame too large: 1073741825 bytes exceeds 1073741824 byte limit");
}

// Each id is a two-byte length and its bytes. In the second call "a" reads well, but one byte is
// left where the next length needs two, so the whole call fails and the id already read is not
// handed back.
TEST(DeleteIds, AllOrNothing) {
  EXPECT_EQ(*read_delete_ids(bytes({0, 1, 'a', 0, 2, 'b', 'c'}), 2),
            (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ(read_delete_ids(bytes({0, 1, 'a', 0}), 2).error(),
            "unexpected end of data reading u16");
  EXPECT_EQ(read_delete_ids(bytes({0, 3, 'a'}), 1).error(),
            "unexpected end of data reading string");
  // A huge claimed count reserves nothing beyond what the data can hold.
  EXPECT_FALSE(read_delete_ids(bytes({}), 0xFFFFFFFF));
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<services::CollectionsState>();
    state_->registry = std::make_shared<collection::CollectionRegistry>(std::nullopt, 1000,
                                                                        collection::StorageHooks{});
    // Both collections get the same single string field, which is why records() can encode with
    // the schema of "books" and still feed "live".
    for (auto mode : {schema::IndexMode::Batch, schema::IndexMode::Realtime}) {
      schema::Schema s;
      s.name = mode == schema::IndexMode::Batch ? "books" : "live";
      schema::FieldDef title;
      title.name = "title";
      title.type = schema::FieldType::String;
      s.fields = {title};
      s.index_mode = mode;
      ASSERT_TRUE(state_->registry->create_collection(s));
    }
    ctx_.state = state_;
    ctx_.resident_memory = [this] { return resident_; };
    // This check returns an empty optional whatever it is asked, so the memory refusals below come
    // from resident_ compared with memory_limit_bytes.
    ctx_.check_import_memory = [](std::uint64_t, std::uint64_t) {
      return std::optional<std::string>();
    };
    // Nothing is installed here: the build is kept in commits_ and the session gets a copy of
    // commit_result_. That value stays in force for later commits until a test assigns another.
    ctx_.commit_build = [this](CommitBuild b) -> Status {
      commits_.push_back(std::move(b));
      return commit_result_;
    };
    ctx_.spawn_auto_compaction = [this](std::shared_ptr<collection::Collection>) {
      ++compactions_;
    };
  }

  // Ids run from "d<from>" up to "d<from + n - 1>", so calls with ranges that don't overlap give
  // distinct documents. "books" must still be registered, because its schema is looked up on each
  // call.
  std::vector<std::uint8_t> records(int from, int n, const std::string& title = "title") {
    std::vector<std::uint8_t> out;
    const auto& fields = state_->registry->get("books")->schema()->fields;
    for (int i = from; i < from + n; ++i) {
      schema::TypedDocument d;
      d.id = "d" + std::to_string(i);
      d.values.resize(fields.size());
      d.values[0].v = title;
      auto rec = persistence::encode_document(d, fields);
      EXPECT_TRUE(rec);
      out.insert(out.end(), rec->begin(), rec->end());
    }
    return out;
  }
  ServerMessage send(ClientMessage m) { return handle_message(session_, std::move(m), ctx_); }
  // Returns 0 for a reply that is not an error, so comparing with a nonzero code also proves the
  // reply's kind.
  static std::uint16_t code(const ServerMessage& m) {
    const auto* e = std::get_if<ErrorMessage>(&m.message);
    return e ? static_cast<std::uint16_t>(e->code) : 0;
  }
  // std::get throws when the reply is not an Ack, which fails the calling test instead of yielding
  // made-up numbers.
  static std::pair<std::uint64_t, std::uint64_t> ack(const ServerMessage& m) {
    const auto& a = std::get<Ack>(m.message);
    return {a.sequence, a.count};
  }

  std::shared_ptr<services::CollectionsState> state_;
  IngestContext ctx_;
  IngestSession session_;
  // Read through the lambda at the time of the check, so assigning it between two sends is enough
  // to move the process over or under the limit.
  std::uint64_t resident_ = 0;
  std::vector<CommitBuild> commits_;
  Status commit_result_;
  int compactions_ = 0;
};

TEST_F(SessionTest, SessionLimitsAndGenerations) {
  ASSERT_EQ(ack(send({StartIngest{"books"}})), std::make_pair(0ul, 0ul));
  // A batch over the session's document limit is refused and changes nothing; exactly the
  // limit would pass the check.
  EXPECT_EQ(code(send({DocBatch{50'000'001, {}}})), 7);
  EXPECT_EQ(session_.documents_received, 0u);
  EXPECT_EQ(code(send({DocBatch{3, records(0, 2)}})), 2);  // fewer records than claimed
  // Sequence 1 and a total of 2 show that the two refused batches neither advanced the sequence
  // nor left documents behind, although the second one held two readable records.
  EXPECT_EQ(ack(send({DocBatch{2, records(0, 2)}})), std::make_pair(1ul, 2ul));
  // Memory: above the limit refuses, and the session stays open.
  ctx_.memory_limit_bytes = 100u << 20;
  resident_ = 101u << 20;
  EXPECT_EQ(code(send({DocBatch{1, records(2, 1)}})), 7);
  EXPECT_EQ(code(send({Commit{}})), 7);
  resident_ = 10u << 20;
  // The same commit that was refused at 101 MiB passes at 10 MiB and still carries both documents.
  // Its Ack has sequence 0 and the session's document count.
  EXPECT_EQ(ack(send({Commit{}})), std::make_pair(0ul, 2ul));
  ASSERT_EQ(commits_.size(), 1u);
  EXPECT_EQ(commits_[0].documents.size(), 2u);
  EXPECT_FALSE(session_.active);
  // A commit whose build fails is answered with the failure, never acknowledged.
  send({StartIngest{"books"}});
  commit_result_ = std::unexpected(Error{ErrorKind::Io, "disk full"});
  EXPECT_EQ(code(send({Commit{}})), 8);
  commit_result_ = std::unexpected(Error{ErrorKind::NotFound, "gone"});
  send({StartIngest{"books"}});
  EXPECT_EQ(code(send({Commit{}})), 1);
  // The build itself: installed, generation taken, and refused for a collection no longer
  // registered under its name.
  auto c = state_->registry->get("books");
  ASSERT_TRUE(run_commit_build(*state_, std::move(commits_[0])));
  EXPECT_EQ(c->current_bundle()->doc_count, 2u);
  EXPECT_EQ(c->build_generation.load(), 1u);
  state_->registry->remove("books");
  auto gone = run_commit_build(*state_, CommitBuild{{}, c});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(c->current_bundle()->doc_count, 2u);
}

// Every end of a session that held documents releases the connection's memory, after the
// documents are gone: Abort, Commit (once its build returned) and the connection's end.
TEST_F(SessionTest, SessionEndsReleaseTheirMemory) {
  std::vector<std::string> calls;
  // Looks at capacity and not size, because a cleared vector still owns its buffer. The text
  // pushed therefore tells whether the storage was already gone when the hook ran.
  ctx_.release_session_memory = [&] {
    calls.push_back(session_.documents.capacity() == 0 ? "released" : "documents still held");
  };
  // The fixture's function is copied before the member is replaced. A wrapper that called
  // ctx_.commit_build would call itself without end.
  const auto commit_build = ctx_.commit_build;
  ctx_.commit_build = [&](CommitBuild b) {
    calls.push_back("build");
    return commit_build(std::move(b));
  };
  send({StartIngest{"books"}});
  send({DocBatch{200, records(0, 200)}});
  EXPECT_TRUE(calls.empty());
  send({Abort{}});
  EXPECT_EQ(calls, std::vector<std::string>{"released"});
  send({StartIngest{"books"}});
  send({Abort{}});  // nothing held: nothing to release
  EXPECT_EQ(calls.size(), 1u);

  calls.clear();
  send({StartIngest{"books"}});
  send({DocBatch{200, records(0, 200)}});
  EXPECT_TRUE(std::holds_alternative<Ack>(send({Commit{}}).message));
  EXPECT_EQ(calls, (std::vector<std::string>{"build", "released"}));

  calls.clear();
  send({StartIngest{"books"}});
  send({DocBatch{200, records(0, 200)}});
  end_session(session_, ctx_);
  EXPECT_EQ(calls, std::vector<std::string>{"released"});
  EXPECT_FALSE(session_.active);
  EXPECT_EQ(session_.documents_received, 0u);
  // A connection that held no documents (upserts only, or a session never fed) has none to
  // release.
  send({StartIngest{"books"}});
  end_session(session_, ctx_);
  // Ending a session that has already ended must be harmless; the count stays at the 1 left by the
  // earlier end.
  end_session(session_, ctx_);
  EXPECT_EQ(calls.size(), 1u);
}

// The documents are decoded on the connection's thread, so releasing that thread's arena
// gives their memory back once the session is aborted.
TEST_F(SessionTest, AbortedSessionsMemoryGoesBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "malloc is not glibc's in this build";
#endif
  ASSERT_TRUE(common::configure_allocator(common::default_allocator_settings()));
  ctx_.release_session_memory = [] { common::release_thread_arena(std::chrono::seconds(1)); };
  const std::string title(40, 't');  // longer than a string holds inline
  std::vector<std::vector<std::uint8_t>> batches;
  // All 80,000 records are encoded before the thread starts, so that work stays out of the growth
  // measured between the two readings.
  for (int b = 0; b < 16; ++b) batches.push_back(records(b * 5000, 5000, title));
  std::size_t before = 0, held = 0, released = 0;
  // Decoding and release have to run on the same thread, since the hook releases the calling
  // thread's arena. An ASSERT in here returns from the lambda only; if a batch fails, held stays 0
  // and the growth check after the join fails too.
  std::thread([&] {
    ASSERT_TRUE(std::holds_alternative<Ack>(send({StartIngest{"books"}}).message));
    // This figure counts what malloc has obtained for its heaps, whether in use or free, so it
    // falls only when memory goes back to the system and not when blocks are merely freed.
    before = mallinfo2().arena;
    for (auto& batch : batches) {
      ASSERT_TRUE(std::holds_alternative<Ack>(send({DocBatch{5000, std::move(batch)}}).message));
    }
    held = mallinfo2().arena;
    ASSERT_TRUE(std::holds_alternative<Ack>(send({Abort{}}).message));
    released = mallinfo2().arena;
  }).join();
  // Without growth of more than 4 MiB the next check would pass even if nothing had been released.
  ASSERT_GT(held, before + (4u << 20));
  // What stays is the arena's top under the lowered trim threshold (128 KiB).
  EXPECT_LT(released, before + (512u << 10)) << "held " << held - before << " bytes more";
}

// Upserts need no StartIngest. The compaction hook only counts and never shrinks the overlay, and
// every id is new, so the document count is the plain sum: 1000 + 1 + 8998 = 9999. Backpressure
// looks at the count before the batch, which is why the one that brings it to 10000 is still
// applied.
TEST_F(SessionTest, UpsertBackpressureAndCompactionThresholds) {
  auto c = state_->registry->get("live");
  EXPECT_EQ(ack(send({UpsertBatch{"live", 0, 1000, records(0, 1000)}})).second, 1000u);
  EXPECT_EQ(compactions_, 0);  // 1000 in the overlay: none started
  EXPECT_EQ(ack(send({UpsertBatch{"live", 0, 1, records(1000, 1)}})).second, 1u);
  EXPECT_EQ(compactions_, 1);  // 1001: one started
  send({UpsertBatch{"live", 0, 8998, records(1001, 8998)}});
  ASSERT_EQ(c->current_overlay()->doc_count(), 9999u);
  // At 9999 a batch is still applied; from 10000 on it is answered Backpressure.
  const auto applied = send({UpsertBatch{"live", 0, 1, records(9999, 1)}});
  EXPECT_TRUE(std::holds_alternative<Ack>(applied.message));
  const auto refused = send({UpsertBatch{"live", 0, 1, records(10000, 1)}});
  ASSERT_TRUE(std::holds_alternative<Backpressure>(refused.message));
  EXPECT_EQ(c->current_overlay()->doc_count(), 10000u);
}

}  // namespace
}  // namespace halvex::ingest

namespace halvex::ingest {
namespace {

// The field declares 3 dimensions and the record carries 2. Encoding does not object, so the
// mismatch can reach both client checks: one on a decoded document, one while walking the raw
// bytes. Both must give the same text.
TEST(VectorDimensions, ClientRecordsHoldTheirFieldsDimension) {
  schema::Schema s;
  s.name = "v";
  schema::FieldDef vec;
  vec.name = "embedding";
  vec.type = schema::FieldType::FloatArray;
  vec.num_dim = 3;
  s.fields = {vec};
  s.prepare();
  schema::TypedDocument d;
  d.id = "a";
  d.field_ids = {0};
  d.values.resize(1);
  d.values[0].v = std::vector<float>{1, 2};
  auto rec = persistence::encode_document(d, s.fields);
  ASSERT_TRUE(rec);
  // The plain decode (stored data) accepts it; the client checks refuse it.
  auto decoded = persistence::decode_documents(*rec, 1, s.fields, 0);
  ASSERT_TRUE(decoded);
  const auto checked = persistence::check_vector_dimensions(decoded->front(), s.fields);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "field 'embedding': expected 3 dimensions, got 2");
  std::size_t pos = 0;
  EXPECT_TRUE(persistence::skip_document(*rec, s.fields, pos, false));
  // The walk starts at pos and moves it, so it goes back to the record's start before the second
  // walk, which differs only in having the dimension check switched on.
  pos = 0;
  const auto walked = persistence::skip_document(*rec, s.fields, pos, true);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error(), "field 'embedding': expected 3 dimensions, got 2");
  d.values[0].v = std::vector<float>{1, 2, 3};
  EXPECT_TRUE(persistence::check_vector_dimensions(d, s.fields));
}

}  // namespace
}  // namespace halvex::ingest
