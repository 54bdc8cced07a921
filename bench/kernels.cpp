// In-process kernels beside their references: SM3 through libgcrypt (what file_digest uses)
// against OpenSSL's EVP, and whitelist rows through one reused statement (_whlist_insert)
// against a statement prepared for every row.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "label/digest.hpp"
#include "label/whitelist_db.hpp"

namespace {

// Digest is built inside the timed loop, so each iteration pays for setting up and finishing a
// hash as well as for the bytes. That weighs more at 4096 bytes than at 1 << 20.
template <typename Digest>
void BM_Sm3(benchmark::State& state) {
  std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5a);
  label::RawDigest out;
  for (auto _ : state) {
    Digest sm3;
    sm3.update(data.data(), data.size());
    sm3.finish(out);
    // Makes the compiler treat the digest as used, so the hashing cannot be dropped as dead work.
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sm3<label::Sm3>)->Name("sm3/gcrypt")->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Sm3<label::Sm3Evp>)->Name("sm3/evp")->Arg(4096)->Arg(1 << 20);

// UNIQUE on path gives the table an index that each insert must check and update, and it is what
// makes "replace into" replace a row with the same path.
constexpr const char* kSchema =
    "CREATE TABLE exectl_whlist (path TEXT NOT NULL UNIQUE, hash TEXT NOT NULL, "
    "type TEXT NOT NULL, exectl TEXT);";
constexpr int kRows = 20000;

// A fresh database file per run, removed afterwards.
label::Db fresh_db(std::string& path) {
  // mkstemp fills in the X's and creates an empty file, which SQLite opens as a new database.
  char name[] = "/tmp/halvo-bench-rows-XXXXXX";
  int fd = mkstemp(name);
  if (fd >= 0) close(fd);
  path = name;
  sqlite3* raw = nullptr;
  sqlite3_open(name, &raw);
  label::Db db(raw);
  label::exec(db.get(), kSchema);
  return db;
}

// The number makes each path distinct, so a run ends with kRows rows and replaces none.
std::string row_path(int i) {
  return "/usr/lib/x86_64-linux-gnu/libbench-" + std::to_string(i) + ".so";
}

void BM_RowsReused(benchmark::State& state) {
  const std::string hash(64, 'a');
  for (auto _ : state) {
    state.PauseTiming();
    std::string file;
    label::Db db = fresh_db(file);
    state.ResumeTiming();
    {
      // The inner block destroys the writer before db.reset() closes the connection its statement
      // belongs to.
      label::WhitelistWriter writer(db.get());
      // One transaction spans all the rows; otherwise each insert would commit by itself and the
      // cost of commits would hide that of the statements.
      label::exec(db.get(), "begin;");
      for (int i = 0; i < kRows; ++i) {
        label::_whlist_insert(writer, row_path(i).c_str(), hash.c_str(), "library", "original");
      }
      label::exec(db.get(), "commit;");
    }
    state.PauseTiming();
    db.reset();
    std::remove(file.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}
BENCHMARK(BM_RowsReused)->Name("rows/reused")->Unit(benchmark::kMillisecond);

void BM_RowsPreparedEach(benchmark::State& state) {
  const std::string hash(64, 'a');
  for (auto _ : state) {
    state.PauseTiming();
    std::string file;
    label::Db db = fresh_db(file);
    state.ResumeTiming();
    label::exec(db.get(), "begin;");
    for (int i = 0; i < kRows; ++i) {
      // The statement lives for one row, so it needs no reset before the next.
      label::Stmt stmt = label::prepare(
          db.get(), "replace into exectl_whlist(path,hash,type,exectl) values(?,?,?,?)");
      // SQLITE_STATIC makes SQLite keep the pointer without copying, so the text needs a named
      // string that outlives the step.
      std::string path = row_path(i);
      sqlite3_bind_text(stmt.get(), 1, path.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt.get(), 2, hash.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt.get(), 3, "library", -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt.get(), 4, "original", -1, SQLITE_STATIC);
      sqlite3_step(stmt.get());
    }
    label::exec(db.get(), "commit;");
    state.PauseTiming();
    db.reset();
    std::remove(file.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}
BENCHMARK(BM_RowsPreparedEach)->Name("rows/prepared-each")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
