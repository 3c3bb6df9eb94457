// embed_documents and the embedding jobs, against a local stand-in embeddings server.
#include "llm/embed_documents.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "llm/embedding_job.hpp"
#include "schema/schema_reader.hpp"
#include "unit/http_client/stub_http_server.hpp"

namespace halvex::llm {
namespace {

using http_client::testing::StubHttpServer;
using http_client::testing::StubReply;
using http_client::testing::StubRequest;

// title 0, tags 1, body 2, n 3, vec 4 (from `from`, num_dim `dim`).
schema::Schema make_schema(const std::string& url, const std::string& from = R"(["title","tags"])",
                           int dim = 2) {
  // fmt turns each doubled brace into a single one and fills the three placeholders in the order
  // `dim`, `from`, `url`. `from` goes in as raw JSON, so callers pass a complete array literal
  // such as `["title"]`, not a bare name.
  auto s = schema::read_schema_text(fmt::format(
      R"({{"name":"c","fields":[
        {{"name":"title","type":"string","optional":true}},
        {{"name":"tags","type":"string[]","optional":true}},
        {{"name":"body","type":"string","optional":true}},
        {{"name":"n","type":"int32","optional":true}},
        {{"name":"vec","type":"float[]","num_dim":{},
          "embed":{{"from":{},"model_config":{{"model_name":"x/m","url":"{}"}}}}}}]}})",
      dim, from, url));
  EXPECT_TRUE(s) << s.error().message;
  s->prepare();
  return std::move(*s);
}

// Types each JSON text against the schema, keeping the order given. `out.size()` is read before
// the push, so the third argument of from_json is the document's own position: 0 for the first, 1
// for the second. A text that is not JSON throws out of boost::json::parse.
std::vector<schema::TypedDocument> type_all(const schema::Schema& s,
                                            const std::vector<std::string>& docs) {
  std::vector<schema::TypedDocument> out;
  for (const auto& d : docs) {
    auto t = schema::TypedDocument::from_json(boost::json::parse(d), s,
                                              static_cast<std::uint32_t>(out.size()));
    EXPECT_TRUE(t) << d << ": " << t.error().message;
    out.push_back(std::move(*t));
  }
  return out;
}

// The texts of a request body's `input`.
std::vector<std::string> inputs(const StubRequest& q) {
  std::vector<std::string> out;
  const boost::json::value body = boost::json::parse(q.body);
  for (const auto& v : body.at("input").as_array()) {
    out.emplace_back(v.as_string());
  }
  return out;
}

// Answers every text "t<k>" with the vector [k, text length].
StubReply echo(const StubRequest& q, std::size_t) {
  std::string body = R"({"data":[)";
  const auto texts = inputs(q);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) body += ",";
    // The first letter is cut off and the rest must be a number: "t12" gives [12,3]. Other texts
    // make std::stoi or substr throw inside the handler, so tests that use this stub give
    // embeddable texts the form t<k>.
    body +=
        fmt::format(R"({{"embedding":[{},{}]}})", std::stoi(texts[i].substr(1)), texts[i].size());
  }
  return {200, body + "]}"};
}

// Points into the document and is null both when the field has no value and when its value is not
// a float array. The pointer must not be kept across a call that changes the document.
const std::vector<float>* vector_of(const schema::TypedDocument& d, std::uint16_t field) {
  const schema::FieldValue* v = d.value_of(field);
  return v ? std::get_if<std::vector<float>>(&v->v) : nullptr;
}

// The schema serves only to type the documents; embedding_text is called directly, so the URL is
// never contacted.
TEST(EmbeddingText, JoinsContributionsWithSingleSpaces) {
  const schema::Schema s = make_schema("http://unused/");
  struct Case {
    std::string doc;
    std::vector<std::uint16_t> sources;  // title 0, tags 1, body 2, n 3
    std::string text;
  };
  // The order of `sources` sets the order of the text, not the order in the document. A space goes
  // in front of a contribution only once the text is non-empty: an empty `body` after "a" still
  // adds its space ("a  b" with `tags` next), while an empty `body` at the start adds nothing
  // ("x"). Nulls, absent fields and the integer `n` contribute nothing, not even a space, and a
  // source listed twice counts twice.
  const Case cases[] = {
      {R"({"id":"1","tags":["a",null,"b"],"title":"c"})", {1, 0}, "a b c"},
      {R"({"id":"1","title":"a","body":"","tags":["b"]})", {0, 2, 1}, "a  b"},
      {R"({"id":"1","title":"a","body":""})", {0, 2}, "a "},
      {R"({"id":"1","title":"x","body":""})", {2, 0}, "x"},
      {R"({"id":"1","tags":["","y"]})", {1}, "y"},
      {R"({"id":"1","tags":["x",""]})", {1}, "x "},
      {R"({"id":"1","title":"x","n":5})", {3, 0, 3}, "x"},
      {R"({"id":"1","title":null,"tags":[null,null]})", {0, 1, 2}, ""},
      {R"({"id":"1","title":"x"})", {0, 0}, "x x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const auto docs = type_all(s, {c.doc});
    EXPECT_EQ(embedding_text(docs[0], c.sources), c.text);
  }
}

TEST(EmbedDocuments, BatchesKeepDocumentOrder) {
  struct Case {
    std::size_t docs;
    std::optional<std::uint64_t> batch_size;
    std::vector<std::size_t> request_sizes;
  };
  // Without a batch size, 450 documents go out as 200, 200 and 50. Zero has to act as 1, since a
  // batch of nothing would make no progress, and the largest uint64 must give one request instead
  // of overflowing in the batch arithmetic.
  const Case cases[] = {
      {450, std::nullopt, {200, 200, 50}},
      {3, 0, {1, 1, 1}},
      {5, 2, {2, 2, 1}},
      {2, std::numeric_limits<std::uint64_t>::max(), {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.docs);
    // A new server for each case keeps requests() limited to that case's batches.
    StubHttpServer server(echo);
    const schema::Schema s = make_schema(server.url());
    std::vector<std::string> json;
    for (std::size_t i = 0; i < c.docs; ++i) {
      // Each title carries its document's index, so the first number echo returns tells which
      // document the vector was made for.
      json.push_back(fmt::format(R"({{"id":"{}","title":"t{}"}})", i, i));
    }
    auto docs = type_all(s, json);
    auto written = embed_documents(s, docs, c.batch_size);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, c.docs);
    std::vector<std::size_t> sizes;
    for (const auto& q : server.requests()) sizes.push_back(inputs(q).size());
    EXPECT_EQ(sizes, c.request_sizes);
    for (std::size_t i = 0; i < c.docs; ++i) {
      const auto* vec = vector_of(docs[i], 4);
      ASSERT_NE(vec, nullptr) << i;
      // A vector written to the wrong document, for instance by restarting at 0 in the second
      // batch, shows up here: document 200 must hold 200.
      EXPECT_EQ((*vec)[0], static_cast<float>(i));
      // The vector's id 4 is added after the title's id 0.
      EXPECT_EQ(docs[i].field_ids, (std::vector<std::uint16_t>{0, 4}));
    }
  }
}

TEST(EmbedDocuments, SkipsDocumentsWithAVectorOrWithoutText) {
  StubHttpServer server(echo);
  const schema::Schema s = make_schema(server.url());
  // Only the last document qualifies. The first already has a vector, the second has a null
  // source, the third joins to an empty text, and the fourth has a value only in `n`, which is not
  // a source.
  auto docs = type_all(s, {
                              R"({"id":"a","title":"t7","vec":[9,9]})",
                              R"({"id":"b","title":null})",
                              R"({"id":"c","title":"","tags":[null]})",
                              R"({"id":"d","n":3})",
                              R"({"id":"e","tags":[null,"t12"]})",
                          });
  auto written = embed_documents(s, docs, std::nullopt);
  ASSERT_TRUE(written) << written.error().message;
  // The count covers vectors written by this call, so the vector that came with document `a` is
  // not included.
  EXPECT_EQ(*written, 1u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(inputs(requests[0]), std::vector<std::string>{"t12"});
  EXPECT_EQ(*vector_of(docs[0], 4), (std::vector<float>{9, 9}));  // the client's vector stays
  for (std::size_t i : {1, 2, 3}) EXPECT_EQ(vector_of(docs[i], 4), nullptr) << i;
  // "t12" is three characters long, hence [12,3]; the null tag before it adds no space, which
  // would have changed the length.
  EXPECT_EQ(*vector_of(docs[4], 4), (std::vector<float>{12, 3}));
}

TEST(EmbedDocuments, NothingToEmbedMakesNoRequest) {
  StubHttpServer server(echo);
  // Two ways to end up without text: a known source that neither document fills, and a source list
  // whose only name is not in the schema. The tag "t1" would be embedded if `tags` were wrongly
  // read as a source.
  for (const std::string from : {R"(["title"])", R"(["missing"])"}) {
    const schema::Schema s = make_schema(server.url(), from);
    auto docs = type_all(s, {R"({"id":"a","n":1})", R"({"id":"b","tags":["t1"]})"});
    auto written = embed_documents(s, docs, std::nullopt);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, 0u);
  }
  // The server is shared by both passes, so one check covers them. It has to stand before the next
  // embed_documents call, which does make a request.
  EXPECT_TRUE(server.requests().empty());
  // A name the schema does not know is dropped; the others still count.
  const schema::Schema s = make_schema(server.url(), R"(["missing","title"])");
  auto docs = type_all(s, {R"({"id":"a","title":"t5"})"});
  ASSERT_TRUE(embed_documents(s, docs, std::nullopt));
  EXPECT_EQ(*vector_of(docs[0], 4), (std::vector<float>{5, 2}));
}

TEST(EmbedDocuments, TwoFieldsRequestInSchemaOrderAndKeepIdsSorted) {
  StubHttpServer server(echo);
  // The two embedded fields sit at ids 1 and 4, with ordinary fields between them. The first
  // vector must therefore be inserted in the middle of a document's values and the second put at
  // the end. Separate paths, /one and /two, tell their requests apart.
  auto s = schema::read_schema_text(fmt::format(
      R"({{"name":"c","fields":[
        {{"name":"title","type":"string"}},
        {{"name":"first","type":"float[]","num_dim":2,
          "embed":{{"from":["title"],"model_config":{{"model_name":"m","url":"{}"}}}}}},
        {{"name":"n","type":"int32"}},
        {{"name":"tags","type":"string[]"}},
        {{"name":"second","type":"float[]","num_dim":2,
          "embed":{{"from":["tags"],"model_config":{{"model_name":"m","url":"{}"}}}}}}]}})",
      server.url("/one"), server.url("/two")));
  ASSERT_TRUE(s) << s.error().message;
  s->prepare();
  auto docs = type_all(*s, {R"({"id":"a","title":"t1","n":5,"tags":["t22"]})",
                            R"({"id":"b","title":"t3","n":6,"tags":["t4"]})"});
  auto written = embed_documents(*s, docs, std::nullopt);
  ASSERT_TRUE(written) << written.error().message;
  // Two documents times two vector fields: the count is of vectors, not of documents.
  EXPECT_EQ(*written, 4u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/one");
  EXPECT_EQ(inputs(requests[0]), (std::vector<std::string>{"t1", "t3"}));
  EXPECT_EQ(requests[1].target, "/two");
  EXPECT_EQ(docs[0].field_ids, (std::vector<std::uint16_t>{0, 1, 2, 3, 4}));
  using K = schema::FieldValue::Kind;
  // field_ids and values are parallel arrays. The kinds show that each value moved together with
  // its id; sorted ids alone would not reveal a value left in the wrong slot.
  std::vector<K> kinds;
  for (const auto& v : docs[0].values) kinds.push_back(v.kind());
  EXPECT_EQ(kinds,
            (std::vector<K>{K::String, K::FloatArray, K::Int32, K::StringArray, K::FloatArray}));
  EXPECT_EQ(*vector_of(docs[0], 1), (std::vector<float>{1, 2}));
  EXPECT_EQ(*vector_of(docs[0], 4), (std::vector<float>{22, 3}));
  EXPECT_EQ(*vector_of(docs[1], 4), (std::vector<float>{4, 2}));
}

TEST(EmbedDocuments, WrongDimensionFails) {
  // One vector for one text, so the count is right and only the length, 3 against a num_dim of 4,
  // can cause the failure.
  StubHttpServer server([](const StubRequest&, std::size_t) {
    return StubReply{200, R"({"data":[{"embedding":[1,2,3]}]})"};
  });
  const schema::Schema s = make_schema(server.url(), R"(["title"])", 4);
  auto docs = type_all(s, {R"({"id":"a","title":"x"})"});
  auto written = embed_documents(s, docs, std::nullopt);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Model returned 3-dim vector for field `vec` (num_dim = 4).");
}

TEST(EmbedDocuments, ClientErrorsPassUnchanged) {
  // Every attempt gets a 500, so the call ends with the client's own message, which must arrive
  // without a prefix or field name added.
  StubHttpServer server([](const StubRequest&, std::size_t) { return StubReply{500, "down"}; });
  const schema::Schema s = make_schema(server.url());
  auto docs = type_all(s, {R"({"id":"a","title":"x"})"});
  auto written = embed_documents(s, docs, std::nullopt);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Embedding request failed: http status: 500");
  EXPECT_EQ(server.requests().size(), 2u);  // the default two attempts
}

// The thread is detached and leaves nothing to join, so the tests depend on the job call itself to
// wait for the outcome before they read `docs`.
JobSpawner thread_spawner() {
  return [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
}

TEST(EmbeddingJob, HandsTheDocumentsBack) {
  StubHttpServer server(echo);
  auto s = std::make_shared<const schema::Schema>(make_schema(server.url()));
  auto docs = type_all(*s, {R"({"id":"a","title":"t1"})", R"({"id":"b","title":"t2"})"});
  auto job = run_embed_documents_job(thread_spawner(), s, docs, 1);
  // The result has two layers: the outer one fails when the job did not run to its end, the inner
  // one when the embedding failed. That is why the count below needs two dereferences.
  ASSERT_TRUE(job) << job.error().description;
  ASSERT_TRUE(*job) << job->error().message;
  EXPECT_EQ(**job, 2u);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(*vector_of(docs[1], 4), (std::vector<float>{2, 2}));
  // A batch size of 1 makes two documents into two requests.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(EmbeddingJob, EmbeddingErrorsAndJobFailuresStayApart) {
  StubHttpServer server([](const StubRequest&, std::size_t) { return StubReply{401, ""}; });
  auto s = std::make_shared<const schema::Schema>(make_schema(server.url()));
  auto docs = type_all(*s, {R"({"id":"a","title":"t1"})"});

  // The job itself ran to its end, so the outer layer holds a value and the 401 is found in the
  // inner one.
  auto refused = run_embed_documents_job(thread_spawner(), s, docs, std::nullopt);
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().message, "Embedding request failed: http status: 401");

  // Types the document afresh, so the next call does not depend on what the refused job left in
  // `docs`.
  docs = type_all(*s, {R"({"id":"a","title":"t1"})"});
  // This spawner accepts the job and destroys it without running it. The waiting call must notice
  // that and return a job error; otherwise it would block for good.
  auto dropped = run_embed_documents_job([](std::function<void()>) {}, s, docs, std::nullopt);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().description, "job was cancelled");

  // A default-constructed spawner has nothing to call, and that must come back as a job error, not
  // as an exception. Only the start of the description is compared.
  auto unstarted = run_embed_documents_job(JobSpawner{}, s, docs, std::nullopt);
  ASSERT_FALSE(unstarted);
  EXPECT_TRUE(unstarted.error().description.starts_with("job could not start"));
}

TEST(EmbeddingJob, QueryTaskEmbedsOneText) {
  StubHttpServer server(echo);
  auto job = run_query_embedding_task(thread_spawner(), {"x/m", server.url(), "k"}, "t42", 5000, 1);
  ASSERT_TRUE(job) << job.error().description;
  ASSERT_TRUE(*job) << job->error().message;
  // A single text still yields a list, here with one vector: 42 from "t42" and its length 3.
  EXPECT_EQ(**job, (std::vector<Embedding>{{42, 3}}));
  EXPECT_EQ(inputs(server.requests().at(0)), std::vector<std::string>{"t42"});
}

}  // namespace
}  // namespace halvex::llm
