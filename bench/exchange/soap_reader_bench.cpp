// Reference: BM_OrdinaryAnswer/* for BM_SharedAttributes/*
// Reference: BM_OrdinaryAnswer/* for BM_LongAttributeNames/*
// Reference: BM_OrdinaryAnswer/* for BM_SharedValues/*
// Reference: BM_OrdinaryAnswer/* for BM_ReferenceChain/*
// Reference: BM_OrdinaryAnswer/* for BM_EmptyElements/*
// Reference: BM_OrdinaryAnswer/* for BM_EmptyAttributes/*
// The reader of head-office answers on answers of the same size (the argument, in MB): an
// ordinary pull of rows, and answers built to cost the reader more than their size (shared
// values, attributes visited again, long names, reference chains, dense elements or attributes),
// each refused or read. The ratio to the ordinary answer is the multiple the reader spends.
#include <benchmark/benchmark.h>

#include <string>

#include "exchange/contract/hoapi_contract.hpp"
#include "exchange/soap_envelope.hpp"
#include "support/pull_answers.hpp"

namespace kestrune::soap {
namespace {

using test::PullAnswer;

// `part` repeated to take `bytes`.
std::string filled(const std::string& part, std::size_t bytes) {
  return test::Repeated(part, bytes / part.size());
}

// The answer's size asked for, in bytes.
std::size_t bytesOf(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0)) << 20;
}

// An answer of `bytes` whose first half refers again and again to a shared value, the second
// half; `inside` is the rest of the value's start tag.
std::string shared(std::size_t bytes, const std::string& inside) {
  return PullAnswer(
      "<PRTableResultArray>" + filled(R"(<item href="#s"/>)", bytes / 2) + "</PRTableResultArray>",
      R"(<s id="s")" + inside);
}

void read(benchmark::State& state, const std::string& body) {
  std::int64_t refused = 0;
  for (auto _ : state) {
    hoapi::TPRTablesUpdateOutput out;
    try {
      ReadResponse(200, body, "PRTablesUpdateResponse", TypeOf<hoapi::TPRTablesUpdateOutput>(),
                   &out);
    } catch (const ESoapError&) {
      ++refused;
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["refused"] =
      static_cast<double>(refused) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void BM_OrdinaryAnswer(benchmark::State& state) {
  read(state, PullAnswer("<PRTableResultArray><item><TableName>PRPRICING</TableName>"
                         "<RawValuesArray>" +
                         filled(R"(<item xsi:type="xsd:string">["A row",12,"2024-03-05",)"
                                R"(1.5,null]</item>)",
                                bytesOf(state)) +
                         "</RawValuesArray></item></PRTableResultArray>"));
}

void BM_SharedAttributes(benchmark::State& state) {
  read(state, shared(bytesOf(state), filled(R"( a="")", bytesOf(state) / 2) + "/>"));
}

void BM_LongAttributeNames(benchmark::State& state) {
  read(state, shared(bytesOf(state), " " + std::string(bytesOf(state) / 2, 'n') + R"(=""/>)"));
}

void BM_SharedValues(benchmark::State& state) {
  read(state, shared(bytesOf(state), "><RawValuesArray>" + filled("<item/>", bytesOf(state) / 2) +
                                         "</RawValuesArray></s>"));
}

void BM_ReferenceChain(benchmark::State& state) {
  std::string chain;
  for (std::size_t i = 0; chain.size() < bytesOf(state) / 2; ++i)
    chain += "<c id=\"c" + std::to_string(i) + "\" href=\"#c" + std::to_string(i + 1) + "\"/>";
  read(state,
       PullAnswer("<PRTableResultArray>" + filled(R"(<item href="#c0"/>)", bytesOf(state) / 2) +
                      "</PRTableResultArray>",
                  chain + "<c/>"));
}

void BM_EmptyElements(benchmark::State& state) {
  read(state, PullAnswer(filled("<a/>", bytesOf(state))));
}

void BM_EmptyAttributes(benchmark::State& state) {
  read(state, PullAnswer("<RequestResult" + filled(R"( a="")", bytesOf(state)) + "/>"));
}

// Answers of 2 MB and of the cap.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(2)->Arg(32)->Unit(benchmark::kMillisecond); }

BENCHMARK(BM_OrdinaryAnswer)->Apply(sizes);
BENCHMARK(BM_SharedAttributes)->Apply(sizes);
BENCHMARK(BM_LongAttributeNames)->Apply(sizes);
BENCHMARK(BM_SharedValues)->Apply(sizes);
BENCHMARK(BM_ReferenceChain)->Apply(sizes);
BENCHMARK(BM_EmptyElements)->Apply(sizes);
BENCHMARK(BM_EmptyAttributes)->Apply(sizes);

}  // namespace
}  // namespace kestrune::soap
