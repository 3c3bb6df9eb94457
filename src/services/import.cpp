// The JSON-lines import: parsing and typing, the per-line decisions under the write lock,
// embedding and the write, with the results kept compact for the answer.
#include "services/import.hpp"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include "builder/build_timing.hpp"
#include "builder/segment_merge.hpp"
#include "collection/collection_registry.hpp"
#include "common/allocator.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/record_reader.hpp"
#include "index/memory_sampler.hpp"
#include "llm/embed_documents.hpp"
#include "observability/metrics.hpp"
#include "schema/schema_def.hpp"
#include "services/auto_embedding.hpp"
#include "services/build_apply.hpp"
#include "services/collection_access.hpp"
#include "services/import_memory.hpp"
#include "services/key_projection.hpp"
#include "services/persist_jobs.hpp"

namespace halvex::services {
namespace {

constexpr const char* kTarget = "halvex::server::routes";
constexpr std::uint64_t kMiB = 1ull << 20;

std::unexpected<Error> collection_not_found(std::string_view name) {
  return fail(ErrorKind::NotFound, fmt::format("Collection `{}` not found.", name));
}

// ASCII and the Unicode white space a line may hold when it counts as blank.
bool is_blank(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
      ++i;
    } else if (c == 0xc2 && i + 1 < line.size() &&
               (static_cast<unsigned char>(line[i + 1]) == 0x85 ||
                static_cast<unsigned char>(line[i + 1]) == 0xa0)) {
      i += 2;
    } else if (c == 0xe1 && line.substr(i, 3) == "\xe1\x9a\x80") {
      i += 3;
    } else if (c == 0xe2 && i + 2 < line.size()) {
      const auto b1 = static_cast<unsigned char>(line[i + 1]);
      const auto b2 = static_cast<unsigned char>(line[i + 2]);
      const bool ws = (b1 == 0x80 && (b2 <= 0x8a || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) ||
                      (b1 == 0x81 && b2 == 0x9f);
      if (!ws) return false;
      i += 3;
    } else if (c == 0xe3 && line.substr(i, 3) == "\xe3\x80\x80") {
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// The non-blank lines of the body one after another, a trailing carriage return removed: no
// list of every line is kept (a body of short lines would hold 8 times its bytes in it).
class LineCursor {
 public:
  explicit LineCursor(std::string_view body) : rest_(body), more_(true) {}
  bool next(std::string_view& line) {
    while (more_) {
      const std::size_t nl = rest_.find('\n');
      std::string_view at = rest_.substr(0, nl);
      if (nl == std::string_view::npos) {
        more_ = false;
      } else {
        rest_.remove_prefix(nl + 1);
      }
      if (!at.empty() && at.back() == '\r') at.remove_suffix(1);
      if (!is_blank(at)) {
        line = at;
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view rest_;
  bool more_;
};

// An error result line: the message's double quotes become \" (nothing else changes).
std::string error_line(std::string_view message) {
  std::string out = R"({"success": false, "error": ")";
  for (char c : message) {
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out += "\"}";
  return out;
}

// An error line whose text holds the id: escaped as a JSON string so the line stays valid.
std::string error_line_with_id(std::string_view before, std::string_view id,
                               std::string_view after) {
  std::string quoted;
  common::append_json_string(quoted, id);
  std::string out = R"({"success": false, "error": ")";
  out += before;
  out.append(quoted, 1, quoted.size() - 2);
  out += after;
  out += "\"}";
  return out;
}

// The success line of a document shown (return_doc), as `key` may see it.
std::string shown_success_line(const auth::ResolvedKey* key, const schema::Schema& schema,
                               bool return_id, std::string_view id, boost::json::value shown) {
  project_document_for_key(key, schema, shown);
  common::JsonWriter w;
  w.begin_object();
  w.member_value("document", shown);
  if (return_id) w.member_string("id", id);
  w.member_bool("success", true);
  w.end_object();
  return w.take();
}

// The lines typed, in body order, with their line numbers (among the non-blank lines); the
// lines that failed are recorded in the results as they are found. The parsed values are kept
// only when `return_doc` needs them.
struct ParsedLines {
  std::vector<schema::TypedDocument> docs;
  std::vector<std::uint32_t> lines;
  std::vector<boost::json::value> values;
  std::size_t line_count = 0;
  std::uint64_t invalid_json = 0;
  std::uint64_t mismatched = 0;
};

// Embeds the documents at `positions` of `docs` in place, as one job.
Status embed_positions(const collection::Collection& c, const llm::JobSpawner& spawn,
                       std::vector<schema::TypedDocument>& docs,
                       const std::vector<std::size_t>& positions,
                       std::optional<std::uint64_t> batch_size) {
  std::vector<schema::TypedDocument> batch;
  batch.reserve(positions.size());
  for (std::size_t at : positions) batch.push_back(std::move(docs[at]));
  auto embedded = auto_embed(c, spawn, batch, batch_size);
  for (std::size_t k = 0; k < positions.size(); ++k) docs[positions[k]] = std::move(batch[k]);
  return embedded;
}

// Below this many lines the parse runs on the calling thread.
constexpr std::size_t kParallelParseMin = 512;
// Lines are parsed side by side a block at a time: what a block holds per line (its view, an
// empty document, a failure) is held for one block, never for the whole body. A block ends
// once it holds this many lines and that per-line state passes the bytes of its lines (short
// lines, which mostly fail); a body of documents of some size is one block.
constexpr std::size_t kParseBlockLines = std::size_t{1} << 14;

// Why a line of a block gives no document.
struct LineFailure {
  bool invalid_json = false;  // else the document does not fit the schema
  Error error;
};

// Parses and types every line; lines are independent, so large bodies are parsed in
// parallel (JSON parsing and typing are most of an import's time outside the build), a block
// of lines at a time, into the documents' own places. Document numbers are left 0: the caller
// numbers the staged documents.
ParsedLines parse_lines(std::string_view body, const schema::Schema& schema, bool keep_values,
                        ImportResults& results) {
  ParsedLines out;
  // A code per line, sized once: at most one line per line feed, and one after the last.
  results.reserve(static_cast<std::size_t>(std::ranges::count(body, '\n')) + 1);
  std::vector<std::string_view> block;
  std::vector<std::unique_ptr<LineFailure>> failures;
  std::size_t base = 0;  // the block's first document place
  auto failed = [&](std::size_t i, bool invalid_json, Error error) {
    failures[i] = std::make_unique<LineFailure>(LineFailure{invalid_json, std::move(error)});
  };
  auto parse = [&](std::size_t begin, std::size_t end) {
    common::JsonEvents events;  // buffers reused line after line
    for (std::size_t i = begin; i < end; ++i) {
      if (!keep_values) {
        // Typed straight from the parse events where that gives the document; the value
        // path below gives the rest, errors included.
        auto parsed = common::JsonEvents::parse_into(events, block[i]);
        if (!parsed) {
          failed(i, true, std::move(parsed.error()));
          continue;
        }
        if (auto typed = schema::TypedDocument::from_events(events.events(), schema)) {
          out.docs[base + i] = std::move(*typed);
          continue;
        }
      }
      auto value = common::parse_json(block[i]);
      if (!value) {
        failed(i, true, std::move(value.error()));
        continue;
      }
      auto typed = schema::TypedDocument::from_json(*value, schema, 0);
      if (!typed) {
        failed(i, false, std::move(typed.error()));
        continue;
      }
      out.docs[base + i] = std::move(*typed);
      if (keep_values) out.values[base + i] = std::move(*value);
    }
  };
  auto take_block = [&] {
    base = out.docs.size();
    out.docs.resize(base + block.size());
    if (keep_values) out.values.resize(base + block.size());
    failures.clear();
    failures.resize(block.size());
    if (block.size() < kParallelParseMin) {
      parse(0, block.size());
    } else {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, block.size(), 256),
          [&](const tbb::blocked_range<std::size_t>& r) { parse(r.begin(), r.end()); });
    }
    // The failed lines' places are closed up: only typed documents stay.
    std::size_t kept = base;
    for (std::size_t i = 0; i < block.size(); ++i, ++out.line_count) {
      if (const auto& failure = failures[i]) {
        if (failure->invalid_json) {
          ++out.invalid_json;
          results.add_failed(ImportLine::InvalidJson,
                             fmt::format("Invalid JSON: {}", failure->error.message));
        } else {
          ++out.mismatched;
          results.add_failed(ImportLine::DoesNotType, failure->error.message);
        }
        continue;
      }
      results.add_typed();
      if (kept != base + i) {
        out.docs[kept] = std::move(out.docs[base + i]);
        if (keep_values) out.values[kept] = std::move(out.values[base + i]);
      }
      out.lines.push_back(static_cast<std::uint32_t>(out.line_count));
      ++kept;
    }
    out.docs.resize(kept);
    if (keep_values) out.values.resize(kept);
    block.clear();
  };
  // What a block holds per line beside the line itself.
  const std::size_t per_line = sizeof(std::string_view) + sizeof(schema::TypedDocument) +
                               sizeof(std::unique_ptr<LineFailure>) +
                               (keep_values ? sizeof(boost::json::value) : 0);
  LineCursor cursor(body);
  std::size_t block_bytes = 0;
  for (std::string_view line; cursor.next(line);) {
    block.push_back(line);
    block_bytes += line.size();
    if (block.size() >= kParseBlockLines && block.size() * per_line > block_bytes) {
      take_block();
      block_bytes = 0;
    }
  }
  if (!block.empty()) take_block();
  return out;
}

constexpr std::string_view kNotPermitted = "API key is not allowed to access this document.";

// The schema an import's lines are typed by (see write_schema): with the fields that every
// line that parses brings, or, given `only`, the lines it marks.
Result<WriteSchema> import_schema(const collection::Collection& c, std::string_view body,
                                  const std::vector<bool>* only) {
  if (!has_discoverable_fields(*c.schema())) return WriteSchema{c.schema(), {}};
  std::vector<boost::json::value> values;
  LineCursor cursor(body);
  std::size_t i = 0;
  for (std::string_view line; cursor.next(line); ++i) {
    if (only != nullptr && !(*only)[i]) continue;
    if (auto v = common::parse_json(line)) values.push_back(std::move(*v));
  }
  return write_schema(c, values);
}

}  // namespace

void ImportResults::reserve(std::size_t lines) { codes_.reserve(lines); }

void ImportResults::add_typed() { codes_.push_back(kImported); }

void ImportResults::add_failed(ImportLine why, std::string_view message) {
  // The same message (a parse error at the same place, a field of the wrong type) is one text.
  auto at = text_codes_.find(absl::string_view(message.data(), message.size()));
  if (at == text_codes_.end()) {
    const auto code = kFirstText + static_cast<std::uint32_t>(texts_.size());
    at = text_codes_.emplace(std::string(message), code).first;
    texts_.push_back(error_line(message));
    text_kinds_.push_back(why);
  }
  codes_.push_back(at->second);
}

void ImportResults::add_piece(std::string_view bytes) {
  pieces_ += bytes;
  piece_ends_.push_back(pieces_.size());
}

void ImportResults::imported(std::size_t line, std::string_view id, std::string shown) {
  codes_[line] = kImported;
  if (return_doc_) {
    add_piece(shown);
  } else if (return_id_) {
    add_piece(id);
  }
}

void ImportResults::refused(std::size_t line, ImportLine why, std::string_view id) {
  switch (why) {
    case ImportLine::AlreadyExists:
      codes_[line] = kAlreadyExists;
      add_piece(id);
      break;
    case ImportLine::NotFound:
      codes_[line] = kNotFound;
      add_piece(id);
      break;
    default:
      codes_[line] = kOutsideFilter;
      break;
  }
}

void ImportResults::render(Cursor& at, std::string& out, std::size_t bytes) const {
  auto piece = [&] {
    const std::size_t begin = at.piece == 0 ? 0 : piece_ends_[at.piece - 1];
    const std::size_t end = piece_ends_[at.piece];
    ++at.piece;
    return std::string_view(pieces_).substr(begin, end - begin);
  };
  while (at.line < codes_.size() && out.size() < bytes) {
    if (at.line > 0) out.push_back('\n');
    const std::uint32_t code = codes_[at.line];
    switch (code) {
      case kImported:
        if (return_doc_) {
          out += piece();
        } else if (return_id_) {
          out += R"({"success": true, "id": )";
          common::append_json_string(out, piece());
          out += "}";
        } else {
          out += R"({"success": true})";
        }
        break;
      case kAlreadyExists:
        out += error_line_with_id("Document `", piece(), "` already exists.");
        break;
      case kNotFound:
        out += error_line_with_id("Document `", piece(), "` not found.");
        break;
      case kOutsideFilter:
        out += error_line(services::kNotPermitted);
        break;
      default:
        out += texts_[code - kFirstText];
        break;
    }
    ++at.line;
  }
}

std::string ImportResults::text() const {
  std::string out;
  Cursor at;
  render(at, out, std::numeric_limits<std::size_t>::max());
  return out;
}

std::vector<ImportLine> ImportResults::kinds() const {
  std::vector<ImportLine> out;
  out.reserve(codes_.size());
  for (std::uint32_t code : codes_) {
    switch (code) {
      case kImported:
        out.push_back(ImportLine::Imported);
        break;
      case kAlreadyExists:
        out.push_back(ImportLine::AlreadyExists);
        break;
      case kNotFound:
        out.push_back(ImportLine::NotFound);
        break;
      case kOutsideFilter:
        out.push_back(ImportLine::OutsideKeyFilter);
        break;
      default:
        out.push_back(text_kinds_[code - kFirstText]);
        break;
    }
  }
  return out;
}

std::uint64_t ImportResults::held_bytes() const {
  std::uint64_t bytes = codes_.capacity() * sizeof(std::uint32_t) + pieces_.capacity() +
                        piece_ends_.capacity() * sizeof(std::size_t);
  for (const std::string& t : texts_) bytes += 2 * (t.capacity() + sizeof(std::string)) + 16;
  return bytes;
}

Result<ImportMemoryShare> admit_json_import(std::uint64_t memory_limit_bytes,
                                            std::uint64_t body_bytes) {
  if (memory_limit_bytes != 0) {
    if (auto refused =
            memory_limit_refusal(memory_limit_bytes, index::resident_memory_bytes().value_or(0),
                                 saturating_mul(body_bytes, 2))) {
      return fail(ErrorKind::ServiceUnavailable, std::move(*refused));
    }
  }
  // A share, not a look at the memory available: imports admitted side by side count as if
  // they came one after another, before any of them has taken what it was admitted for.
  ImportMemoryShare share;
  if (auto refused = share.grow_to(body_bytes, 6)) {
    return fail(ErrorKind::InsufficientStorage, std::move(*refused));
  }
  return share;
}

Result<JsonImportOutcome> import_json_lines(const std::shared_ptr<CollectionsState>& state,
                                            const auth::ResolvedKey* key,
                                            const llm::JobSpawner& spawn,
                                            std::shared_ptr<collection::Collection> c,
                                            std::string_view name, const JsonImportOptions& options,
                                            std::string body) {
  const auto started = std::chrono::steady_clock::now();
  const ImportAction action = options.action;
  const bool return_id = options.return_id;
  const bool return_doc = options.return_doc;
  const std::uint64_t limit = options.memory_limit_bytes;

  // The lines are typed and checked by the schema with every field the body brings; the
  // fields are installed only once the lines are decided, and only those of the lines applied.
  auto target = import_schema(*c, body, nullptr);
  if (!target) return std::unexpected(std::move(target.error()));

  const std::string cname = c->name();
  observability::Metrics* metrics = state->metrics.get();

  // Parsing and typing need only the schema: done before the write lock.
  JsonImportOutcome outcome{ImportResults(return_id, return_doc)};
  ParsedLines parsed = parse_lines(body, *target->schema, return_doc, outcome.results);

  // The embeddings are fetched before the write lock too (a provider that holds its answer
  // must not hold up the collection's other writes), for the lines that the checks under the
  // lock are expected to keep; a line those checks keep unembedded is embedded there.
  const bool embeds = llm::has_embedded_fields(*c->schema());
  std::vector<bool> embedded(embeds ? parsed.docs.size() : 0, false);
  if (embeds) {
    if (auto key_filter = key_write_filter(*state, key, c->name(), target->schema)) {
      const auto ahead = c->snapshot();
      std::vector<std::size_t> chosen;
      absl::flat_hash_set<std::string> chosen_ids;
      for (std::size_t i = 0; i < parsed.docs.size(); ++i) {
        const std::string& id = parsed.docs[i].id;
        if (*key_filter) {
          auto stored = lookup_document(*ahead.overlay, *ahead.bundle, id);
          if (stored && !key_may_see(*key_filter, *stored)) continue;
          if (!key_may_see(*key_filter, parsed.docs[i])) continue;
        }
        if (action == ImportAction::Create || action == ImportAction::Update) {
          bool exists = lookup_document(*ahead.overlay, *ahead.bundle, id).has_value();
          exists = exists || chosen_ids.contains(id);
          if (action == ImportAction::Create ? exists : !exists) continue;
          chosen_ids.insert(id);
        }
        chosen.push_back(i);
      }
      if (auto done = embed_positions(*c, spawn, parsed.docs, chosen, options.embedding_batch_size);
          !done) {
        return std::unexpected(std::move(done.error()));
      }
      for (std::size_t i : chosen) embedded[i] = true;
    }
  }

  // Existence tests and the write are one write of the collection.
  std::unique_lock write(state->write_lock(cname));
  hold_write_for_tests(cname, "import");
  if (auto now = state->registry->get(cname); now != c) {
    // A schema change replaced the collection after the parse (its writes would be lost):
    // type the lines again by the replacement's schema. Schema changes take this lock.
    if (!now) return collection_not_found(name);
    c = std::move(now);
    target = import_schema(*c, body, nullptr);
    if (!target) return std::unexpected(std::move(target.error()));
    outcome.results = ImportResults(return_id, return_doc);
    parsed = parse_lines(body, *target->schema, return_doc, outcome.results);
    embedded.assign(llm::has_embedded_fields(*c->schema()) ? parsed.docs.size() : 0, false);
  }
  // A realtime collection always takes its writes into the overlay: a rebuilt bundle would
  // stay hidden behind the overlay's tombstones.
  const bool overlay_path = c->is_realtime();
  auto key_filter = key_write_filter(*state, key, c->name(), target->schema);
  if (!key_filter) return std::unexpected(std::move(key_filter.error()));
  auto snap = c->snapshot();
  ImportResults& results = outcome.results;
  outcome.failed = parsed.invalid_json + parsed.mismatched;
  if (metrics && parsed.invalid_json > 0) {
    metrics->ingest_parse_errors->get_or_create({cname}).add(parsed.invalid_json);
  }
  if (metrics && parsed.mismatched > 0) {
    metrics->ingest_schema_mismatches->get_or_create({cname}).add(parsed.mismatched);
  }
  auto refuse_line = [&](std::size_t line, ImportLine why, std::string_view id = {}) {
    results.refused(line, why, id);
    ++outcome.failed;
  };
  // The documents to write are moved to the front of `parsed.docs`, in line order; `applied`
  // marks their lines.
  std::size_t kept = 0;
  std::vector<bool> applied(parsed.line_count, false);
  // Staged documents still without their vectors.
  std::vector<std::size_t> unembedded;
  absl::flat_hash_set<std::string> staged_ids;
  for (std::size_t i = 0; i < parsed.docs.size(); ++i) {
    const std::size_t line = parsed.lines[i];
    schema::TypedDocument& typed = parsed.docs[i];
    typed.doc_number = static_cast<std::uint32_t>(kept);
    // A scoped key replaces no document outside its filter; to an update it is absent.
    bool hidden = false;
    if (*key_filter) {
      auto stored = lookup_document(*snap.overlay, *snap.bundle, typed.id);
      hidden = stored && !key_may_see(*key_filter, *stored);
      if (hidden && action != ImportAction::Update) {
        refuse_line(line, ImportLine::OutsideKeyFilter);
        continue;
      }
    }
    if (action == ImportAction::Create || action == ImportAction::Update) {
      // Ids staged earlier in this body count as stored.
      bool exists = !hidden && lookup_document(*snap.overlay, *snap.bundle, typed.id).has_value();
      exists = exists || staged_ids.contains(typed.id);
      if (action == ImportAction::Create && exists) {
        refuse_line(line, ImportLine::AlreadyExists, typed.id);
        continue;
      }
      if (action == ImportAction::Update && !exists) {
        refuse_line(line, ImportLine::NotFound, typed.id);
        continue;
      }
    }
    // What is stored must lie inside the key's filter as well.
    if (!key_may_see(*key_filter, typed)) {
      refuse_line(line, ImportLine::OutsideKeyFilter);
      continue;
    }
    std::string shown;
    if (return_doc) {
      shown = shown_success_line(key, *target->schema, return_id, typed.id,
                                 std::exchange(parsed.values[i], {}));
    }
    results.imported(line, typed.id, std::move(shown));
    applied[line] = true;
    if (action == ImportAction::Create || action == ImportAction::Update) {
      staged_ids.insert(typed.id);
    }
    if (i < embedded.size() && !embedded[i]) unembedded.push_back(kept);
    if (kept != i) parsed.docs[kept] = std::move(typed);
    ++kept;
  }
  outcome.imported = kept;
  std::vector<schema::TypedDocument> staged = std::move(parsed.docs);
  staged.erase(staged.begin() + static_cast<std::ptrdiff_t>(kept), staged.end());
  const std::size_t parsed_lines = parsed.line_count;
  parsed = {};
  // Only the lines applied bring fields: when some were refused, the fields they alone brought
  // are left out, and the staged documents are re-keyed to the schema installed.
  const std::shared_ptr<const schema::Schema> typed_by = target->schema;
  std::vector<schema::FieldDef> added = std::move(target->added);
  bool trimmed = false;
  if (!added.empty() && kept != parsed_lines) {
    auto brought = import_schema(*c, body, &applied);
    if (!brought) return std::unexpected(std::move(brought.error()));
    absl::flat_hash_set<std::string> names;
    for (const auto& f : brought->added) names.insert(f.name);
    trimmed = std::erase_if(added,
                            [&](const schema::FieldDef& f) { return !names.contains(f.name); }) > 0;
  }
  // The lines are staged: the body and the index as it stood are not needed for the build.
  snap = {};
  std::string().swap(body);

  if (auto done = embed_positions(*c, spawn, staged, unembedded, options.embedding_batch_size);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (!staged.empty()) {
    if (limit != 0) {
      const std::uint64_t rss = index::resident_memory_bytes().value_or(0);
      if (rss > limit) {
        return fail(ErrorKind::ServiceUnavailable,
                    fmt::format("Memory limit exceeded: using {} MB of {} MB limit. Reject "
                                "new data until memory is freed.",
                                rss / kMiB, limit / kMiB));
      }
    }
    const std::size_t count = staged.size();
    if (overlay_path) {
      if (c->current_overlay()->doc_count() > kOverlayLimit) {
        if (metrics) metrics->backpressure_events_total.inc();
        return fail(ErrorKind::TooManyRequests, "Overlay full. Retry after compaction.");
      }
      if (auto st = c->check_overlay_writable(); !st) return std::unexpected(std::move(st.error()));
    }
    // Decided: the fields of the lines applied join the schema now.
    if (!added.empty()) {
      auto installed = install_discovered_fields(state, c, added, true);
      if (!installed) return std::unexpected(std::move(installed.error()));
      c = std::move(*installed);
      if (trimmed) {
        for (auto& d : staged) collection::remap_document(d, *typed_by, *c->schema());
      }
    }
    if (overlay_path) {
      hold_read_write_for_tests(cname, "import");
      // All or nothing: a write the overlay store cannot take changes nothing.
      if (auto st = c->overlay_write_batch(std::move(staged), {}); !st) {
        return std::unexpected(std::move(st.error()));
      }
      if (c->current_overlay()->doc_count() > kAutoCompactAbove) {
        spawn_import_auto_compaction(state, c);
      }
    } else {
      auto saved = rebuild_batch_index(state, c, std::nullopt, std::move(staged));
      builder::purge_allocator_caches();
      if (!saved) return std::unexpected(std::move(saved.error()));
    }
    write.unlock();
    // After a large import the new segment is packed and the freed pages go back at once,
    // beside the answer; smaller ones wait for writes to pause.
    if (!overlay_path && builder::is_large_batch(count, c->current_bundle()->doc_count)) {
      common::release_free_memory_when_quiet(std::chrono::milliseconds(0));
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    log::info(
        kTarget, "HTTP import completed",
        {{"collection", cname},
         {"docs_imported", std::uint64_t{count}},
         {"docs_total", std::uint64_t{c->current_bundle()->doc_count}},
         {"build_ms", static_cast<std::uint64_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())},
         {"action", std::string(options.action_text)}});
    if (metrics) {
      metrics->ingest_sessions->get_or_create({cname, "success"}).inc();
      metrics->ingest_duration_seconds->get_or_create({cname}).observe(seconds);
      metrics->ingest_docs_total->get_or_create({cname}).add(count);
    }
  }
  return outcome;
}

}  // namespace halvex::services
