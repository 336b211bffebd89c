// The annotator registries and the variant-calling base's choice of
// annotators, with builders that exist only in this test binary (IDs
// starting "_T").

#include "algo/annotator/Annotator.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/RawData.h"
#include "algo/calling/VariantCallAlgo.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// Tests how annotation IDs lead to annotators. Builder objects at namespace scope register their
// tables before the tests run; a caller checks requested IDs against the registries, and
// initAnnotators then makes one annotator per chosen builder, hands it its IDs and updates the
// header. The order in which the builders are defined matters, since it settles ties and the order
// of the annotators. The callers return no engine, because only the choice of annotators is
// exercised.
class TestCaller : public VariantCallAlgo {
 public:
  explicit TestCaller(const std::string& name) : VariantCallAlgo(nullptr, name) {}
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext*, int) override { return nullptr; }
  using VariantCallAlgo::initAnnotators;
};
class CallerA : public TestCaller {
 public:
  CallerA() : TestCaller("CallerA") {}
};
// Keeps the name CallerA and differs only in type, so a match on it shows that the specific
// builder goes by class and accepts derived ones.
class CallerA2 final : public CallerA {};
class CallerB final : public TestCaller {
 public:
  CallerB() : TestCaller("CallerB") {}
};

// Writes "name" into every INFO and FORMAT ID of its table that it has.
template <int kTag>
class TagAnnotator final : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, const AnnotationContext&) const override {
    // The table ends at the row with a null id. The loop offers each row without asking whether it
    // was requested, and the tag in a written value tells which builder's annotator produced it.
    for (const AnnotationFieldDef* row = table(); row->id; ++row) {
      if (row->kind == kInfoField)
        setInfo(record, row->id, "%d", kTag);
      else
        setFormat(record, "S1", row->id, "%d", kTag);
    }
  }
  // Static, because a builder's createRawData needs an accumulator without having an annotator at
  // hand.
  static std::unique_ptr<RawData> newRawData(const std::string& id) {
    return std::unique_ptr<RawData>(new SumRawData(id));
  }
};

// The inner quotes belong to the description, which goes into the header line as it stands.
// _T_SHARED is described differently in the specific table, so the header text reveals which table
// was used.
const AnnotationFieldDef kGeneralFields[] = {
    {kInfoField, "_T_SHARED", "1", "Integer", "\"General shared\""},
    {kInfoField, "_T_GEN", "A", "Float", "\"General only\""},
    {kFormatField, "_T_FMT", "R", "Integer", "\"A format field\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
// _T_ONLY_A has no row in the general tables, so a caller outside CallerA's class finds no builder
// for it.
const AnnotationFieldDef kSpecificFields[] = {
    {kInfoField, "_T_SHARED", "1", "Integer", "\"Specific shared\""},
    {kInfoField, "_T_ONLY_A", "1", "Integer", "\"Only for A\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationFieldDef kTieFirstFields[] = {
    {kInfoField, "_T_TIE", "1", "Integer", "\"First\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
// Repeats _T_TIE to compete with the table above. _T_INFO_OR_FMT has a FORMAT row only.
const AnnotationFieldDef kTieSecondFields[] = {
    {kInfoField, "_T_TIE", "1", "Integer", "\"Second\""},
    {kFormatField, "_T_INFO_OR_FMT", "1", "Integer", "\"Format only\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Objects in one source file are constructed in the order of their definitions, and construction
// registers them. Swapping the two tie builders would change which one answers for _T_TIE and the
// tag written for it.
TemplateAnnotatorBuilder<TagAnnotator<1>> registerGeneral(kGeneralFields);
AlgoSpecificAnnotatorBuilder<TagAnnotator<10>, CallerA> registerSpecific(kSpecificFields);
TemplateAnnotatorBuilder<TagAnnotator<2>> registerTieFirst(kTieFirstFields);
TemplateAnnotatorBuilder<TagAnnotator<3>> registerTieSecond(kTieSecondFields);

TEST(AnnotatorRegistryTest, BuilderChoice) {
  CallerA a;
  CallerA2 a2;
  CallerB b;
  struct Case {
    const char* id;
    const Algo* algo;
    const AnnotatorBuilder* expected;
  };
  // Expected values are addresses of the builders, so each case checks which object was chosen,
  // not just that one was found.
  const Case kCases[] = {
      {"_T_SHARED", &a, &registerSpecific},  // 10 beats 1
      {"_T_SHARED", &a2, &registerSpecific},  // derived classes too
      {"_T_SHARED", &b, &registerGeneral},
      {"_T_SHARED", nullptr, &registerGeneral},
      {"_T_ONLY_A", &a, &registerSpecific},
      {"_T_ONLY_A", &b, nullptr},  // a best priority of 0 is none
      {"_T_TIE", &b, &registerTieFirst},  // equal priorities: the first registered
      {"_T_NONE", &a, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(findAnnotatorBuilder(infoAnnotatorRegistry(), c.id, c.algo), c.expected);
  }
  // The registries are split by kind. The general builder is in both, since its table has rows of
  // both kinds, but _T_FMT leads to it only through the FORMAT registry.
  EXPECT_EQ(findAnnotatorBuilder(infoAnnotatorRegistry(), "_T_FMT", &a), nullptr);
  EXPECT_EQ(findAnnotatorBuilder(formatAnnotatorRegistry(), "_T_FMT", &a), &registerGeneral);
  EXPECT_LT(registerGeneral.order(), registerSpecific.order());
  EXPECT_LT(registerTieFirst.order(), registerTieSecond.order());

  // The class's own accumulator choice, and the builder makes annotators of
  // its class with its table.
  std::unique_ptr<Annotator::RawData> raw = registerGeneral.createRawData("_T_GEN");
  EXPECT_NE(dynamic_cast<SumRawData*>(raw.get()), nullptr);
  // A new annotator has its table and gVCF setting but no IDs yet; requested ones are added
  // afterwards.
  std::unique_ptr<Annotator> made = registerSpecific.create(true);
  EXPECT_EQ(made->table(), kSpecificFields);
  EXPECT_TRUE(made->gvcf());
  EXPECT_TRUE(made->infoIds().empty());
}

TEST(AnnotatorRegistryTest, SetAnnotationsAddsRemovesAndRejects) {
  CallerA a;
  // The empty string is skipped, and each ID lands in the INFO or FORMAT set by the kind of its
  // row, so _T_INFO_OR_FMT goes to FORMAT.
  a.setAnnotations({"none", "_T_GEN", "", "_T_FMT", "_T_ONLY_A", "_T_INFO_OR_FMT"});
  EXPECT_EQ(a.infoAnnotations(), (std::set<std::string>{"_T_GEN", "_T_ONLY_A"}));
  EXPECT_EQ(a.formatAnnotations(), (std::set<std::string>{"_T_FMT", "_T_INFO_OR_FMT"}));
  // Without "none" the list edits the earlier selection. Removing _T_SHARED, which is known but
  // not selected, is no error.
  a.setAnnotations({"!_T_GEN", "!_T_FMT", "!_T_SHARED"});
  EXPECT_EQ(a.infoAnnotations(), (std::set<std::string>{"_T_ONLY_A"}));
  EXPECT_EQ(a.formatAnnotations(), (std::set<std::string>{"_T_INFO_OR_FMT"}));

  // Every unknown ID is named, then the list fails as a whole.
  CallerB b;
  testing::internal::CaptureStderr();
  try {
    // A leading "!" does not excuse an unknown ID. _T_ONLY_A is unknown to this caller, while
    // _T_GEN is known and goes unreported.
    b.setAnnotations({"Foo", "!Bar", "_T_ONLY_A", "_T_GEN"});
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "CallerB: unknown annotations");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "CallerB: unknown annotation Foo\nCallerB: unknown annotation Bar\n"
            "CallerB: unknown annotation _T_ONLY_A\n");
  // The single-ID calls report an unknown ID by returning false instead of throwing.
  EXPECT_FALSE(b.addInfoAnnotation("_T_ONLY_A"));
  EXPECT_FALSE(b.removeInfoAnnotation("_T_ONLY_A"));
  EXPECT_TRUE(b.addInfoAnnotation("_T_SHARED"));
}

TEST(AnnotatorRegistryTest, OneAnnotatorPerBuilderAndHeaderLines) {
  CallerA a;
  a.setAnnotations({"none", "_T_TIE", "_T_GEN", "_T_FMT", "_T_SHARED", "_T_ONLY_A"});
  // A definition of a table ID that was not asked for.
  a.header().addInfo("_T_INFO_OR_FMT", "1", "Integer", "\"Stale\"");
  a.header().addFormat("_T_INFO_OR_FMT", "1", "Integer", "\"Stale\"");
  a.initAnnotators();
  const std::vector<std::unique_ptr<Annotator>>& list = a.annotators();
  // General (_T_GEN, _T_FMT), specific (_T_SHARED, _T_ONLY_A), first tie
  // builder (_T_TIE); in registration order.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->table(), kGeneralFields);
  EXPECT_EQ(list[0]->infoIds(), (Annotator::IdSet{"_T_GEN"}));
  EXPECT_EQ(list[0]->formatIds(), (Annotator::IdSet{"_T_FMT"}));
  EXPECT_EQ(list[1]->table(), kSpecificFields);
  EXPECT_EQ(list[1]->infoIds(), (Annotator::IdSet{"_T_ONLY_A", "_T_SHARED"}));
  EXPECT_EQ(list[2]->table(), kTieFirstFields);

  std::string text = a.header().toString();
  for (const char* line :
       {"##INFO=<ID=_T_GEN,Number=A,Type=Float,Description=\"General only\">\n",
        "##FORMAT=<ID=_T_FMT,Number=R,Type=Integer,Description=\"A format field\">\n",
        "##INFO=<ID=_T_SHARED,Number=1,Type=Integer,Description=\"Specific shared\">\n",
        "##INFO=<ID=_T_TIE,Number=1,Type=Integer,Description=\"First\">\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // The general table's _T_SHARED did not replace the specific one, and the
  // stale definitions are gone only where a chosen table holds the ID.
  EXPECT_EQ(text.find("General shared"), std::string::npos) << text;
  EXPECT_NE(text.find("##INFO=<ID=_T_INFO_OR_FMT"), std::string::npos) << text;
  EXPECT_NE(text.find("##FORMAT=<ID=_T_INFO_OR_FMT"), std::string::npos) << text;

  // Annotators write their requested IDs only.
  VCFRecord record;
  AnnotationContext context;
  for (const auto& an : list) an->annotate(record, context);
  // One entry each for _T_GEN, _T_SHARED, _T_ONLY_A and _T_TIE. The tags checked next, 1, 10 and
  // 2, name the general, specific and first tie builders.
  EXPECT_EQ(record.info.size(), 4u);
  EXPECT_EQ(record.info["_T_GEN"], std::vector<std::string>{"1"});
  EXPECT_EQ(record.info["_T_SHARED"], std::vector<std::string>{"10"});
  EXPECT_EQ(record.info["_T_TIE"], std::vector<std::string>{"2"});
  EXPECT_EQ(record.format["S1"]["_T_FMT"], std::vector<std::string>{"1"});
}

TEST(AnnotatorRegistryTest, UnrequestedTableIdIsRemovedFromTheHeader) {
  CallerB b;
  // Asking for this FORMAT ID brings in the second tie builder, although the first would win
  // _T_TIE itself.
  b.setAnnotations({"none", "_T_INFO_OR_FMT"});
  b.header().addInfo("_T_TIE", "1", "Integer", "\"Stale\"");
  b.initAnnotators();
  ASSERT_EQ(b.annotators().size(), 1u);
  std::string text = b.header().toString();
  // The chosen annotator's table holds _T_TIE, which was not asked for.
  EXPECT_EQ(text.find("_T_TIE"), std::string::npos) << text;
  EXPECT_NE(text.find("##FORMAT=<ID=_T_INFO_OR_FMT,Number=1,Type=Integer,Description=\"Format only\">"),
            std::string::npos)
      << text;

  // "none" leaves nothing to build.
  CallerB empty;
  empty.setAnnotations({"none"});
  empty.initAnnotators();
  EXPECT_TRUE(empty.annotators().empty());
}

}  // namespace
