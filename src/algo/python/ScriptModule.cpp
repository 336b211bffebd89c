/*
 * Builds the "kelmaron" module that scripts import: a Context type that fetches reference bases
 * and reads and counts depth, and a Read type whose objects are thin views of native reads. A
 * fetch puts the read pointers in a batch that the context owns, and each Read holds a weak link
 * to it, so releaseBatches ends the use of the reads however long the script keeps the objects.
 * Fetches and the depth count drop the interpreter lock and work under the context's mutex,
 * turning C++ exceptions into Python errors once the lock is back. The host creates contexts with
 * newContext and passes the position and extension in and out between calls.
 */
#include "algo/python/ScriptModule.h"

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/BAMRead.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/Contig.h"
#include "readdata/reference/FAHandle.h"

namespace script {
namespace {

// Applies when a script gives fetch_reads no mask: 0x4 + 0x100 + 0x200 + 0x400.
constexpr unsigned kDefaultFetchMask = 0x704;  // unmapped, secondary, QC fail, duplicate
// Indexed by the low four bits of a packed CIGAR operation. There are ten letters for sixteen
// possible codes, so users test for a code below 10 first and show '?' otherwise.
constexpr char kCigarOps[] = "MIDNSHP=XB";

// The unit in which reads are given up: one per fetch_reads call that found any. It holds plain
// pointers and frees no read itself; dropping it makes the Read objects made from it refuse
// access.
struct Batch {
  std::vector<Read*> reads;
};

// The native side of a Context. Batches and the private caches are touched
// under mutex, which is never held while waiting for the interpreter lock.
struct ContextData {
  // Not owned: nothing here deletes it, so it must outlive the context.
  AlgoContext* ctx = nullptr;
  bool algorithm = false;  // made without parent
  // The extension is what the script asks for and the engine reads after start(). The position is
  // preset by the engine to a step's end, may be changed by advance(), and is read back after the
  // step.
  uint32_t before = 0, after = 0, position = 0;
  // An owned reference. Contexts made with a parent share the parent's tuple.
  PyObject* readGroups = nullptr;  // tuple, or null
  std::mutex mutex;
  // Holds the strong references that keep Read objects usable; cleared by releaseBatches and by a
  // fetch_reads without a current contig.
  std::deque<std::shared_ptr<Batch>> batches;
  // The algorithm context reads through caches of its own: the driver's
  // are shared by the workers.
  std::unique_ptr<FAHandle> reference;
  // Declared after reference so that it is destroyed first, since the clone was given that handle.
  std::unique_ptr<ReadCache> reads;

  // Call with the mutex held: the algorithm context makes its copy on first use. Null when the
  // driver has no reference.
  FAHandle* referenceHandle() {
    if (!algorithm) return ctx->reference;
    if (!reference && ctx->reference) reference.reset(new FAHandle(*ctx->reference));
    return reference.get();
  }
  // Same rule as referenceHandle, which this may call and so create the private reference too;
  // that handle is null in a run without a reference.
  ReadCache* readCache() {
    if (!algorithm) return ctx->reads;
    if (!reads && ctx->reads) reads = ctx->reads->clone(referenceHandle());
    return reads.get();
  }
};

// The object header must come first, as Python sees the object through a PyObject pointer. The
// native state sits behind a pointer because Python allocates this struct without running C++
// constructors.
struct ContextObject {
  PyObject_HEAD
  ContextData* data;
};

// Made by fetch_reads alone. PyObject_New leaves the fields after the header unset, so each must
// be filled before the object can be released.
struct ReadObject {
  PyObject_HEAD
  PyObject* context;  // owned: the context outlives its reads
  // On the heap because no constructor or destructor runs for this struct; readDealloc deletes it.
  std::weak_ptr<Batch>* batch;
  // Place in the batch's reads, taken from the vector's own size when the object was made, so it
  // needs no range check later.
  Py_ssize_t index;
  PyObject* bases;  // caches, filled on first use
  PyObject* quals;
  PyObject* blocks;
};

// One copy per module object, so each sub-interpreter has types of its own.
struct ModuleState {
  PyTypeObject* contextType;
  PyTypeObject* readType;
};

// Works because both types are made with PyType_FromModuleAndSpec, which ties a type to its
// module. Neither spec allows subclasses, so Py_TYPE(self) is exactly the type moduleExec made.
ModuleState* stateOf(PyObject* self) { return static_cast<ModuleState*>(PyType_GetModuleState(Py_TYPE(self))); }

ContextData* dataOf(PyObject* context) { return reinterpret_cast<ContextObject*>(context)->data; }

// ---- Context ----

void contextDealloc(PyObject* self) {
  // An instance of a heap type holds a reference to the type. It is read before tp_free, after
  // which self is gone, and dropped last.
  PyTypeObject* type = Py_TYPE(self);
  ContextData* d = dataOf(self);
  // No Read of this context can still exist here, as each holds a reference to it.
  if (d) {
    Py_XDECREF(d->readGroups);
    delete d;
  }
  type->tp_free(self);
  Py_DECREF(type);
}

// One read-only mapping per read group of the merged header, in header
// order. Null with a Python error set.
PyObject* buildReadGroups(ReadCache* cache) {
  const auto& groups = cache->header().readGroups;
  PyObject* tuple = PyTuple_New(Py_ssize_t(groups.size()));
  if (!tuple) return nullptr;
  // PyTuple_SET_ITEM takes over each mapping. Slots not yet filled are null, which the tuple's
  // release accepts, so dropping the tuple cleans up after a failure at any group.
  Py_ssize_t i = 0;
  for (const ReadGroupInfo& g : groups) {
    PyObject* dict = PyDict_New();
    if (!dict) {
      Py_DECREF(tuple);
      return nullptr;
    }
    for (const auto& tag : g.tags) {
      // Bytes that are not UTF-8 become replacement characters instead of failing the whole tuple.
      PyObject* value = PyUnicode_DecodeUTF8(tag.second.data(), Py_ssize_t(tag.second.size()), "replace");
      if (!value || PyDict_SetItemString(dict, tag.first.c_str(), value) < 0) {
        Py_XDECREF(value);
        Py_DECREF(dict);
        Py_DECREF(tuple);
        return nullptr;
      }
      Py_DECREF(value);
    }
    // The proxy keeps the dict alive and becomes the one way to reach it, so a script cannot
    // change a mapping that several contexts share.
    PyObject* proxy = PyDictProxy_New(dict);
    Py_DECREF(dict);
    if (!proxy) {
      Py_DECREF(tuple);
      return nullptr;
    }
    PyTuple_SET_ITEM(tuple, i++, proxy);
  }
  return tuple;
}

// Decides the argument form of the fetch calls and, in fetch_reads, whether the cache is
// positioned here.
bool hasContig(const ContextData* d) { return d->ctx->contig != nullptr; }

PyObject* contextAdvance(PyObject* self, PyObject* args) {
  unsigned int position;
  if (!PyArg_ParseTuple(args, "I", &position)) return nullptr;
  // The engine sets this to a step's end before the call and takes it as the new span begin
  // afterwards. After step(1000, 2000) that is 2000, or 1900 if the script called advance(1900).
  dataOf(self)->position = position;
  Py_RETURN_NONE;
}

// Parses (begin, end[, mask]) or (contig, begin, end[, mask]) by whether the
// context has a current contig, and refuses end below begin.
bool parseRange(ContextData* d, PyObject* args, bool withMask, const char** contig, unsigned* begin, unsigned* end,
                unsigned* mask) {
  bool ok;
  if (hasContig(d)) {
    *contig = d->ctx->contig->name;
    // An omitted mask leaves *mask untouched, so the caller must preset its default. Without
    // withMask the pointer is not used and may be null.
    ok = withMask ? PyArg_ParseTuple(args, "II|I", begin, end, mask) : PyArg_ParseTuple(args, "II", begin, end);
  } else {
    ok = withMask ? PyArg_ParseTuple(args, "sII|I", contig, begin, end, mask)
                  : PyArg_ParseTuple(args, "sII", contig, begin, end);
  }
  if (!ok) return false;
  // Equal ends pass: an empty range is valid and yields an empty result.
  if (*end < *begin) {
    PyErr_Format(PyExc_ValueError, "The end %u is below the begin %u", *end, *begin);
    return false;
  }
  return true;
}

PyObject* contextFetchRef(PyObject* self, PyObject* args) {
  ContextData* d = dataOf(self);
  const char* contig = nullptr;
  unsigned begin = 0, end = 0;
  if (!parseRange(d, args, false, &contig, &begin, &end, nullptr)) return nullptr;
  // The arguments are checked first, so a wrong call raises even in a run without a reference.
  if (!d->ctx->reference) Py_RETURN_NONE;
  // One byte per position, so 100 to 110 gives 10. The result is cut to the count getSequence
  // returns, so a count of 7 gives a str of 7 characters.
  std::string bases(end - begin, '\0');
  const std::string name = contig;
  int32_t n = 0;
  std::string error;
  bool noMemory = false;
  // The interpreter lock is dropped before the mutex is taken, and the inner block frees the mutex
  // before the interpreter lock is taken back. Reversing either end could leave two threads
  // waiting for each other.
  Py_BEGIN_ALLOW_THREADS {
    std::lock_guard<std::mutex> lock(d->mutex);
    try {
      FAHandle* fa = d->referenceHandle();
      // An empty range skips the read and gives an empty str.
      n = end > begin ? fa->getSequence(name.c_str(), begin, end, &bases[0]) : 0;
    } catch (const std::exception& e) {
      // No Python call is allowed without the interpreter lock, and an exception leaving this
      // block would skip taking it back. The failure is therefore noted here and raised below.
      error = e.what();
      noMemory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
    }
  }
  Py_END_ALLOW_THREADS;
  // Raised as MemoryError and not as RuntimeError, because the host reports that one as the run
  // being out of memory.
  if (noMemory) return PyErr_NoMemory();
  if (!error.empty()) {
    PyErr_SetString(PyExc_RuntimeError, error.c_str());
    return nullptr;
  }
  if (n < 0) {
    PyErr_Format(PyExc_RuntimeError, "Failed to read the reference at %s:%u-%u", name.c_str(), begin, end);
    return nullptr;
  }
  // Latin-1 gives every byte value a character, so no byte in the sequence can make the decoding
  // fail.
  return PyUnicode_DecodeLatin1(bases.data(), n, nullptr);
}

PyObject* contextFetchReads(PyObject* self, PyObject* args) {
  ContextData* d = dataOf(self);
  const char* contig = nullptr;
  unsigned begin = 0, end = 0, mask = kDefaultFetchMask;
  if (!parseRange(d, args, true, &contig, &begin, &end, &mask)) return nullptr;
  if (!d->ctx->reads) Py_RETURN_NONE;
  const std::string name = contig;
  auto batch = std::make_shared<Batch>();
  std::string error;
  bool noMemory = false;
  Py_BEGIN_ALLOW_THREADS {
    std::lock_guard<std::mutex> lock(d->mutex);
    try {
      ReadCache* cache = d->readCache();
      // Without a current contig this call moves the cache itself. It first drops the earlier
      // batches, so Read objects from a previous fetch raise from here on; with a contig, the
      // batches of several fetches stay usable side by side until releaseBatches.
      if (!hasContig(d)) {
        d->batches.clear();
        if (cache->setContig(name.c_str())) cache->fill(begin, end);
      }
      // If the cache has no contig after the move, the batch stays empty and the script gets an
      // empty list.
      if (hasContig(d) || cache->tid() >= 0) cache->getReads(begin, end, mask, batch->reads);
    } catch (const std::exception& e) {
      error = e.what();
      noMemory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
    }
  }
  Py_END_ALLOW_THREADS;
  if (noMemory) return PyErr_NoMemory();
  if (!error.empty()) {
    PyErr_SetString(PyExc_RuntimeError, error.c_str());
    return nullptr;
  }
  PyObject* list = PyList_New(0);
  // Covers both a failed list, returned as null with its error set, and a fetch without reads,
  // which leaves no batch behind.
  if (!list || batch->reads.empty()) return list;
  PyTypeObject* readType = stateOf(self)->readType;
  for (size_t i = 0; i < batch->reads.size(); ++i) {
    ReadObject* r = PyObject_New(ReadObject, readType);
    if (!r) {
      Py_DECREF(list);
      return nullptr;
    }
    // The strong reference keeps the context, and with it the caches and header, alive as long as
    // the Read.
    Py_INCREF(self);
    r->context = self;
    r->batch = new std::weak_ptr<Batch>(batch);
    r->index = Py_ssize_t(i);
    r->bases = r->quals = r->blocks = nullptr;
    const int appended = PyList_Append(list, reinterpret_cast<PyObject*>(r));
    // The list holds its own reference by now; if the append failed, this releases the object.
    Py_DECREF(r);
    if (appended < 0) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  // The local shared_ptr keeps the batch alive up to this point, and an error return above drops
  // it with the list. Waiting for the mutex while holding the interpreter lock cannot deadlock,
  // since a holder of the mutex never waits for that lock.
  std::lock_guard<std::mutex> lock(d->mutex);
  d->batches.push_back(std::move(batch));
  return list;
}

// The read behind a Read object, or null with RuntimeError when its batch
// was released. keep holds the batch while the caller uses the read.
Read* resolve(PyObject* self, std::shared_ptr<Batch>* keep = nullptr) {
  ReadObject* r = reinterpret_cast<ReadObject*>(self);
  // Locking the weak link tests and holds the batch in one step, so it cannot vanish between the
  // check and the lookup.
  std::shared_ptr<Batch> batch = r->batch->lock();
  if (!batch) {
    PyErr_SetString(PyExc_RuntimeError, "The read has been purged");
    return nullptr;
  }
  Read* read = batch->reads[size_t(r->index)];
  // Needed by a caller that drops the interpreter lock while it uses the read, as coverage does.
  if (keep) *keep = std::move(batch);
  return read;
}

PyObject* contextCoverage(PyObject* self, PyObject* args) {
  unsigned begin = 0, end = 0;
  PyObject* reads = nullptr;
  if (!PyArg_ParseTuple(args, "IIO", &begin, &end, &reads)) return nullptr;
  if (!PySequence_Check(reads)) {
    PyErr_SetString(PyExc_TypeError, "The third argument is not a sequence");
    return nullptr;
  }
  if (end < begin) {
    PyErr_Format(PyExc_ValueError, "The end %u is below the begin %u", end, begin);
    return nullptr;
  }
  PyObject* fast = PySequence_Fast(reads, "The third argument is not a sequence");
  if (!fast) return nullptr;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  std::vector<Read*> list;
  // One strong reference per read, so the batches outlive the count below even if their context
  // releases them meanwhile.
  std::vector<std::shared_ptr<Batch>> keep;
  list.reserve(size_t(n));
  PyTypeObject* readType = stateOf(self)->readType;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast, i);
    if (!PyObject_TypeCheck(item, readType)) {
      PyErr_Format(PyExc_TypeError, "Element %d is not a Read object", int(i));
      Py_DECREF(fast);
      return nullptr;
    }
    std::shared_ptr<Batch> b;
    Read* read = resolve(item, &b);
    if (!read) {
      Py_DECREF(fast);
      return nullptr;
    }
    list.push_back(read);
    keep.push_back(std::move(b));
  }
  // The sequence can go already: the native reads are held through keep, not through the Python
  // objects.
  Py_DECREF(fast);
  // One counter per position, with index 0 at begin; an empty range returns an empty tuple.
  std::vector<uint32_t> depth(end - begin, 0);
  Py_BEGIN_ALLOW_THREADS {
    std::lock_guard<std::mutex> lock(dataOf(self)->mutex);
    for (Read* read : list) {
      // Ranges are half-open, so a read that starts at end or ends at begin does not count.
      if (read->start >= end || read->end <= begin) continue;
      AlignmentBlock blk;
      // Each block is clipped to the range again when counted. With a range of 100 to 110, a block
      // of 95 to 105 raises depth[0] to depth[4].
      initAlignmentBlocks(*read, blk, begin, end, BLOCK_MATCH);
      while (nextAlignmentBlock(*read, blk))
        for (uint32_t p = std::max(blk.refBegin, begin); p < blk.refEnd && p < end; ++p) ++depth[p - begin];
    }
  }
  Py_END_ALLOW_THREADS;
  PyObject* tuple = PyTuple_New(Py_ssize_t(depth.size()));
  if (!tuple) return nullptr;
  for (size_t i = 0; i < depth.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLong(depth[i]);
    if (!v) {
      Py_DECREF(tuple);
      return nullptr;
    }
    // The tuple takes over the reference, so v is not released here.
    PyTuple_SET_ITEM(tuple, Py_ssize_t(i), v);
  }
  return tuple;
}

PyObject* contextTempfile(PyObject* self, PyObject* args) {
  const char* name = nullptr;
  int slen = 0;
  if (!PyArg_ParseTuple(args, "s|i", &name, &slen)) return nullptr;
  try {
    // Where the run's other temporaries go: a run killed outright leaves
    // the file in a folder that a later run removes.
    const std::string path = Algo::tempfile(Algo::tempDirectory(*dataOf(self)->ctx), name, slen);
    // Uses the file system encoding, so the script can open the path it gets.
    return PyUnicode_DecodeFSDefault(path.c_str());
  } catch (const std::bad_alloc&) {
    // Caught before the general case, which would also match, so that the script sees a
    // MemoryError.
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

PyObject* contextGetExtension(PyObject* self, void*) {
  const ContextData* d = dataOf(self);
  return Py_BuildValue("(II)", d->before, d->after);
}

int contextSetExtension(PyObject* self, PyObject* value, void*) {
  // Python calls a setter with a null value for a del statement.
  if (!value) {
    PyErr_SetString(PyExc_TypeError, "Cannot delete the extension attribute");
    return -1;
  }
  if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 2) {
    PyErr_SetString(PyExc_TypeError, "The extension attribute value must be a tuple of size 2");
    return -1;
  }
  // Both values are checked before either is stored, so a refused assignment leaves the old pair
  // in place.
  unsigned long v[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* item = PyTuple_GET_ITEM(value, i);
    if (!PyLong_Check(item)) {
      PyErr_SetString(PyExc_TypeError, "The extension attribute values must be integers");
      return -1;
    }
    const long long x = PyLong_AsLongLong(item);
    // -1 is a valid conversion as well as the error mark, hence the PyErr_Occurred test. A value
    // such as 2**70 sets an overflow error, which is replaced so that everything out of range
    // raises the same ValueError.
    if ((x == -1 && PyErr_Occurred()) || x < 0 || x > 0xffffffffLL) {
      PyErr_Clear();
      PyErr_SetString(PyExc_ValueError, "The extension attribute values must lie in 0 to 4294967295");
      return -1;
    }
    v[i] = static_cast<unsigned long>(x);
  }
  // The engine applies the pair once per shard, right after start(). With (100, 50) a span of 1000
  // to 2000 becomes 900 to 2050, cut at 0 and at the contig's length; a change made during a step
  // waits for the next shard.
  ContextData* d = dataOf(self);
  d->before = uint32_t(v[0]);
  d->after = uint32_t(v[1]);
  return 0;
}

PyObject* contextGetFragment(PyObject* self, void*) {
  const ContextData* d = dataOf(self);
  if (!hasContig(d)) Py_RETURN_NONE;
  const Shard& s = d->ctx->shard;
  // A shard that carries no contig name gets the current contig's.
  return Py_BuildValue("(sII)", s.contig ? s.contig : d->ctx->contig->name, s.begin, s.end);
}

PyObject* contextGetContig(PyObject* self, void*) {
  const ContextData* d = dataOf(self);
  if (!hasContig(d)) Py_RETURN_NONE;
  const Contig* c = d->ctx->contig;
  // The third value is the contig's length, not an end position.
  return Py_BuildValue("(sII)", c->name, c->begin, c->length);
}

PyObject* contextGetMode(PyObject* self, void*) {
  // These words are what scripts compare against, and they differ from the enumerators: a plain
  // traversal reads "unsharded" and a run without inputs "passthru".
  switch (dataOf(self)->ctx->runMode) {
    case kModeTraversal:
      return PyUnicode_FromString("unsharded");
    case kModeShardedTraversal:
      return PyUnicode_FromString("sharded");
    case kModeNonTraversal:
      return PyUnicode_FromString("passthru");
    case kModeHelp:
      return PyUnicode_FromString("help");
    default:
      Py_RETURN_NONE;
  }
}

PyObject* contextGetReadGroups(PyObject* self, void*) {
  PyObject* groups = dataOf(self)->readGroups;
  // None for a run without reads, and also when the tuple could not be built.
  if (!groups) Py_RETURN_NONE;
  Py_INCREF(groups);
  return groups;
}

PyMethodDef kContextMethods[] = {
    {"advance", contextAdvance, METH_VARARGS, "Advance the read cache"},
    {"fetch_ref", contextFetchRef, METH_VARARGS, "Fetch the reference sequence"},
    {"fetch_reads", contextFetchReads, METH_VARARGS, "Fetch reads"},
    {"coverage", contextCoverage, METH_VARARGS, "Compute depth coverage"},
    {"tempfile", contextTempfile, METH_VARARGS, "Create tempory file"},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes an attribute read-only, so extension is the one a script can assign.
PyGetSetDef kContextGetSet[] = {
    {"extension", contextGetExtension, contextSetExtension, "Read cache extension", nullptr},
    {"fragment", contextGetFragment, nullptr, "Current fragment", nullptr},
    {"contig", contextGetContig, nullptr, "Current contig", nullptr},
    {"mode", contextGetMode, nullptr, "Job mode", nullptr},
    {"read_groups", contextGetReadGroups, nullptr, "List of all read groups", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kContextSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(contextDealloc)},
    {Py_tp_doc, const_cast<char*>("Context objects")},
    {Py_tp_methods, kContextMethods},
    {Py_tp_getset, kContextGetSet},
    {0, nullptr},
};

// A script cannot call the type, so every Context comes from newContext with its data set, and the
// methods use dataOf without a null check.
PyType_Spec kContextSpec = {"kelmaron.Context", sizeof(ContextObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kContextSlots};

// ---- Read ----

void readDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  ReadObject* r = reinterpret_cast<ReadObject*>(self);
  // The three caches are null unless the script asked for them.
  Py_XDECREF(r->bases);
  Py_XDECREF(r->quals);
  Py_XDECREF(r->blocks);
  delete r->batch;
  // This may be the last reference, in which case the context and its batches go here too.
  Py_XDECREF(r->context);
  type->tp_free(self);
  Py_DECREF(type);
}

// The merged header of the reads of a context.
const MergedBamHeader* headerOf(PyObject* read) {
  ContextData* d = dataOf(reinterpret_cast<ReadObject*>(read)->context);
  // Looks at the private cache directly instead of through readCache, which could create one: a
  // Read of the algorithm context exists only after a fetch has made it.
  ReadCache* cache = d->algorithm ? d->reads.get() : d->ctx->reads;
  return cache ? &cache->header() : nullptr;
}

PyObject* contigNameOrNone(PyObject* self, int32_t tid) {
  const MergedBamHeader* header = headerOf(self);
  // A negative id means no contig and gives None.
  const char* name = header && tid >= 0 ? header->contigNameAt(tid) : nullptr;
  if (!name) Py_RETURN_NONE;
  return PyUnicode_FromString(name);
}

// Expects self in scope, declares the named pointer and returns from the caller with "purged" set.
// Since it runs on every access, a released read raises even for values already cached in the
// object.
#define READ_OR_FAIL(read)          \
  Read* read = resolve(self);       \
  if (!read) return nullptr

PyObject* readName(PyObject* self, void*) {
  READ_OR_FAIL(read);
  return PyUnicode_DecodeLatin1(read->name, Py_ssize_t(strlen(read->name)), nullptr);
}

PyObject* readGroup(PyObject* self, void*) {
  READ_OR_FAIL(read);
  PyObject* groups = dataOf(reinterpret_cast<ReadObject*>(self)->context)->readGroups;
  // The tuple is in header order, so the group's index picks its mapping; no group, no tuple or an
  // index outside it gives None.
  if (!read->readGroup || !groups || read->readGroup->index < 0 ||
      read->readGroup->index >= PyTuple_GET_SIZE(groups))
    Py_RETURN_NONE;
  PyObject* g = PyTuple_GET_ITEM(groups, read->readGroup->index);
  Py_INCREF(g);
  return g;
}

PyObject* readBases(PyObject* self, void*) {
  READ_OR_FAIL(read);
  ReadObject* r = reinterpret_cast<ReadObject*>(self);
  if (read->len <= 0) Py_RETURN_NONE;
  // The object keeps one reference and every access hands out another. A failed decode leaves the
  // cache null, so null is returned with the error set and the next access tries again.
  if (!r->bases) r->bases = PyUnicode_DecodeLatin1(read->bases(), read->len, nullptr);
  Py_XINCREF(r->bases);
  return r->bases;
}

PyObject* readQuals(PyObject* self, void*) {
  READ_OR_FAIL(read);
  ReadObject* r = reinterpret_cast<ReadObject*>(self);
  if (read->len <= 0) Py_RETURN_NONE;
  // The bytearray is a copy, so a script that edits it leaves the native read alone. The same
  // object comes back on each access, however, so the edits show there.
  if (!r->quals) r->quals = PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(read->quals()), read->len);
  Py_XINCREF(r->quals);
  return r->quals;
}

PyObject* readFlags(PyObject* self, void*) {
  READ_OR_FAIL(read);
  return PyLong_FromLong(read->flag);
}

PyObject* readCigar(PyObject* self, void*) {
  READ_OR_FAIL(read);
  std::string text;
  for (int32_t i = 0; i < read->ncigar; ++i) {
    // The length is in the upper 28 bits and the code in the lower four: 1600 is 100 and 0, giving
    // "100M", and 33 is 2 and 1, giving "2I".
    const uint32_t op = read->cigar[i];
    text += std::to_string(op >> 4);
    text += (op & 0xf) < 10 ? kCigarOps[op & 0xf] : '?';
  }
  return PyUnicode_FromString(text.c_str());
}

PyObject* readCigarBlocks(PyObject* self, void*) {
  READ_OR_FAIL(read);
  ReadObject* r = reinterpret_cast<ReadObject*>(self);
  if (!r->blocks) {
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    // ref and pos run along the reference and the read. For 5S10M2D at 1000 the blocks are (S,
    // 1000, 1000, 0, 5), (M, 1000, 1010, 5, 15) and (D, 1010, 1012, 15, 15).
    uint32_t ref = read->start;
    uint32_t pos = 0;
    for (int32_t i = 0; i < read->ncigar; ++i) {
      const uint32_t op = read->cigar[i] & 0xf, n = read->cigar[i] >> 4;
      if (op == 5) continue;  // hard clip: not in the read
      const char letter = op < 10 ? kCigarOps[op] : '?';
      // M, D, N, = and X move along the reference; M, I, S, = and X along the read. Any other code
      // yields a block that is empty on both sides.
      const bool consumesRef = op == 0 || op == 2 || op == 3 || op == 7 || op == 8;
      const bool consumesRead = op == 0 || op == 1 || op == 4 || op == 7 || op == 8;
      const uint32_t refEnd = consumesRef ? ref + n : ref, posEnd = consumesRead ? pos + n : pos;
      PyObject* block = Py_BuildValue("(sIIII)", std::string(1, letter).c_str(), ref, refEnd, pos, posEnd);
      if (!block || PyList_Append(list, block) < 0) {
        Py_XDECREF(block);
        Py_DECREF(list);
        return nullptr;
      }
      Py_DECREF(block);
      ref = refEnd;
      pos = posEnd;
    }
    // Stored only when complete, so a failure halfway does not leave a partial list for later
    // accesses.
    r->blocks = list;
  }
  Py_INCREF(r->blocks);
  return r->blocks;
}

PyObject* readChr(PyObject* self, void*) {
  READ_OR_FAIL(read);
  return contigNameOrNone(self, read->tid);
}

PyObject* readStart(PyObject* self, void*) {
  READ_OR_FAIL(read);
  return PyLong_FromUnsignedLong(read->start);
}

PyObject* readEnd(PyObject* self, void*) {
  READ_OR_FAIL(read);
  return PyLong_FromUnsignedLong(read->end);
}

PyObject* readMateChr(PyObject* self, void*) {
  READ_OR_FAIL(read);
  return contigNameOrNone(self, read->mateTid);
}

PyObject* readMateStart(PyObject* self, void*) {
  READ_OR_FAIL(read);
  return PyLong_FromUnsignedLong(read->mateStart);
}

PyObject* readInsertSize(PyObject* self, void*) {
  READ_OR_FAIL(read);
  return PyLong_FromLong(read->isize);
}

PyObject* readMapQual(PyObject* self, void*) {
  READ_OR_FAIL(read);
  return PyLong_FromLong(read->mapq);
}

// Size in bytes of one value of a numeric auxiliary type, 0 for others.
size_t auxSize(char type) {
  // Zero doubles as the mark for an unknown type. Z, H and B also give zero, and parseAuxField
  // handles them before it asks.
  switch (type) {
    case 'A': case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': case 'F': return 4;
    case 'd': case 'D': return 8;
    default: return 0;
  }
}

template <class T>
T loadAs(const uint8_t* p) {
  // Auxiliary values follow each other without padding, so p may be unaligned; copying the bytes
  // avoids a misaligned read.
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

// One value of a fixed-size type at p (auxSize(type) bytes are there).
PyObject* auxValue(char type, const uint8_t* p) {
  // The caller must have refused types of size 0 already, because the default case reads eight
  // bytes as a double.
  switch (type) {
    case 'A': return PyUnicode_DecodeLatin1(reinterpret_cast<const char*>(p), 1, nullptr);
    case 'c': return PyLong_FromLong(loadAs<int8_t>(p));
    case 'C': return PyLong_FromLong(p[0]);
    case 's': return PyLong_FromLong(loadAs<int16_t>(p));
    case 'S': return PyLong_FromLong(loadAs<uint16_t>(p));
    case 'i': return PyLong_FromLong(loadAs<int32_t>(p));
    case 'I': return PyLong_FromUnsignedLong(loadAs<uint32_t>(p));
    case 'f': case 'F': return PyFloat_FromDouble(loadAs<float>(p));
    default: return PyFloat_FromDouble(loadAs<double>(p));
  }
}

PyObject* unknownAuxType(char type) {
  PyErr_Format(PyExc_TypeError, "Unknown auxiliary data type '%c'", type);
  return nullptr;
}

PyObject* malformedAux(const char tag[2], const char* what) {
  PyErr_Format(PyExc_ValueError, "Malformed auxiliary field %c%c: %s", tag[0], tag[1], what);
  return nullptr;
}

// The value of the field at *p, every byte of it checked against end; *p
// moves past the field.
PyObject* parseAuxField(const uint8_t** p, const uint8_t* end, const char tag[2], char type) {
  const uint8_t* q = *p;
  if (type == 'Z' || type == 'H') {
    // The search stops at the end of the record, so text without a terminator is refused instead
    // of read past the data.
    const void* nul = memchr(q, 0, size_t(end - q));
    if (!nul) return malformedAux(tag, "the text has no end");
    const uint8_t* stop = static_cast<const uint8_t*>(nul);
    *p = stop + 1;
    return PyUnicode_DecodeLatin1(reinterpret_cast<const char*>(q), stop - q, nullptr);
  }
  if (type == 'B') {
    // Five bytes are the element type and a 32-bit count.
    if (end - q < 5) return malformedAux(tag, "the array header is cut short");
    const char sub = char(q[0]);
    const size_t size = auxSize(sub);
    // A has a size as a single value but is not accepted as an array element.
    if (size == 0 || sub == 'A') return unknownAuxType(sub);
    const uint32_t count = loadAs<uint32_t>(q + 1);
    q += 5;
    // Multiplied in 64 bits: 0x20000001 values of 8 bytes would wrap to 8 in 32 bits and pass. The
    // check also comes before the tuple is allocated, so a wrong count cannot ask for a huge one.
    if (uint64_t(count) * size > uint64_t(end - q)) return malformedAux(tag, "the array runs past the record");
    PyObject* tuple = PyTuple_New(Py_ssize_t(count));
    if (!tuple) return nullptr;
    for (uint32_t i = 0; i < count; ++i, q += size) {
      PyObject* v = auxValue(sub, q);
      if (!v) {
        Py_DECREF(tuple);
        return nullptr;
      }
      PyTuple_SET_ITEM(tuple, Py_ssize_t(i), v);
    }
    *p = q;
    return tuple;
  }
  const size_t size = auxSize(type);
  if (size == 0) return unknownAuxType(type);
  if (size_t(end - q) < size) return malformedAux(tag, "the value runs past the record");
  *p = q + size;
  return auxValue(type, q);
}

PyObject* readAux(PyObject* self, PyObject* args) {
  const char* wanted = nullptr;
  if (!PyArg_ParseTuple(args, "|s", &wanted)) return nullptr;
  READ_OR_FAIL(read);
  // Other kinds of read carry no BAM record, and the answer for them is None.
  const BAMRead* bam = dynamic_cast<const BAMRead*>(read);
  if (!bam || !bam->record.data) Py_RETURN_NONE;
  const bam1_t& rec = bam->record;
  // Skips the name, four bytes per CIGAR operation, the bases packed two to a byte and one quality
  // byte per base. A name of 10, 2 operations and 101 bases give 10 + 8 + 51 + 101 = 170.
  const uint64_t auxStart =
      uint64_t(rec.core.l_qname) + 4ull * rec.core.n_cigar + (uint64_t(rec.core.l_qseq) + 1) / 2 + uint64_t(rec.core.l_qseq);
  // A start equal to the record's length is fine: there are no fields, and the result is an empty
  // list, or None for a wanted tag.
  if (rec.data_len < 0 || auxStart > uint64_t(rec.data_len)) {
    PyErr_SetString(PyExc_ValueError, "Malformed record: no room for auxiliary data");
    return nullptr;
  }
  return auxFields(rec.data + auxStart, rec.data + rec.data_len, wanted);
}

#undef READ_OR_FAIL

PyMethodDef kReadMethods[] = {
    {"aux", readAux, METH_VARARGS, "Auxiliary data"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kReadGetSet[] = {
    {"name", readName, nullptr, "read name", nullptr},
    {"group", readGroup, nullptr, "read group", nullptr},
    {"bases", readBases, nullptr, "bases", nullptr},
    {"quals", readQuals, nullptr, "quals", nullptr},
    {"flags", readFlags, nullptr, "flags", nullptr},
    {"cigar", readCigar, nullptr, "cigar", nullptr},
    {"cigar_blocks", readCigarBlocks, nullptr, "cigar blocks", nullptr},
    {"chr", readChr, nullptr, "chr", nullptr},
    {"start", readStart, nullptr, "start", nullptr},
    {"end", readEnd, nullptr, "end", nullptr},
    {"mate_chr", readMateChr, nullptr, "mate_chr", nullptr},
    {"mate_start", readMateStart, nullptr, "mate_start", nullptr},
    {"insert_size", readInsertSize, nullptr, "insert_size", nullptr},
    {"map_qual", readMapQual, nullptr, "map_qual", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kReadSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(readDealloc)},
    {Py_tp_doc, const_cast<char*>("Read objects")},
    {Py_tp_methods, kReadMethods},
    {Py_tp_getset, kReadGetSet},
    {0, nullptr},
};

// Not callable from a script either, so every Read has its context, batch and index set by
// fetch_reads.
PyType_Spec kReadSpec = {"kelmaron.Read", sizeof(ReadObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kReadSlots};

// ---- module ----

int moduleExec(PyObject* module) {
  // Runs once for each module object. An early return leaves the remaining types null, which
  // moduleClear accepts.
  ModuleState* state = static_cast<ModuleState*>(PyModule_GetState(module));
  state->contextType = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &kContextSpec, nullptr));
  if (!state->contextType) return -1;
  state->readType = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &kReadSpec, nullptr));
  if (!state->readType) return -1;
  // Adds a reference of the module's own, so the state's pointer stays valid even if a script
  // rebinds the name.
  if (PyModule_AddObjectRef(module, "Context", reinterpret_cast<PyObject*>(state->contextType)) < 0) return -1;
  if (PyModule_AddObjectRef(module, "Read", reinterpret_cast<PyObject*>(state->readType)) < 0) return -1;
  return 0;
}

int moduleClear(PyObject* module) {
  ModuleState* state = static_cast<ModuleState*>(PyModule_GetState(module));
  if (state) {
    Py_CLEAR(state->contextType);
    Py_CLEAR(state->readType);
  }
  return 0;
}

// May follow an earlier moduleClear, which left the pointers null, so nothing is released twice.
void moduleFree(void* module) { moduleClear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(moduleExec)},
    {0, nullptr},
};

// The state size together with the exec slot selects multi-phase initialisation, which gives each
// importing interpreter a separate module object and state.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "kelmaron", "Kelmaron builtin module", sizeof(ModuleState), nullptr, kModuleSlots,
    nullptr, moduleClear, moduleFree,
};

}  // namespace

// Without wanted, returns a list of (tag, value) pairs; with it, the first matching value or None.
// Fields before the match are still parsed in full, as that is how the next one is found, so a
// malformed one raises; what follows the match is not looked at.
PyObject* auxFields(const uint8_t* p, const uint8_t* end, const char* wanted) {
  PyObject* list = wanted ? nullptr : PyList_New(0);
  if (!wanted && !list) return nullptr;
  while (p < end) {
    // Two tag bytes and one type byte open every field.
    if (end - p < 3) {
      Py_XDECREF(list);
      PyErr_SetString(PyExc_ValueError, "Malformed auxiliary data: a field is cut short");
      return nullptr;
    }
    const char tag[2] = {char(p[0]), char(p[1])};
    const char type = char(p[2]);
    p += 3;
    PyObject* value = parseAuxField(&p, end, tag, type);
    if (!value) {
      Py_XDECREF(list);
      return nullptr;
    }
    if (wanted) {
      // The length test comes first, so wanted[1] is not read from a shorter string. A name that
      // is not two characters long matches nothing and ends in None.
      if (strlen(wanted) == 2 && wanted[0] == tag[0] && wanted[1] == tag[1]) return value;
      Py_DECREF(value);
      continue;
    }
    // The N format hands the value's reference to the pair, so only the pair is released from here
    // on.
    PyObject* pair = Py_BuildValue("(s#N)", tag, Py_ssize_t(2), value);
    if (!pair || PyList_Append(list, pair) < 0) {
      Py_XDECREF(pair);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(pair);
  }
  if (wanted) Py_RETURN_NONE;
  return list;
}

// Returns the definition, not a finished module; the import system creates the module from it and
// then runs moduleExec.
PyObject* initModule() { return PyModuleDef_Init(&kModule); }

PyObject* newContext(PyObject* module, AlgoContext* ctx, PyObject* parent) {
  ModuleState* state = static_cast<ModuleState*>(PyModule_GetState(module));
  if (!state || !state->contextType) {
    PyErr_SetString(PyExc_RuntimeError, "kelmaron is not set up");
    return nullptr;
  }
  // The memory comes zeroed, so data is null until it is set below.
  PyObject* self = state->contextType->tp_alloc(state->contextType, 0);
  if (!self) return nullptr;
  ContextData* d = new ContextData();
  reinterpret_cast<ContextObject*>(self)->data = d;
  d->ctx = ctx;
  if (parent) {
    const ContextData* p = dataOf(parent);
    // Copied once: a later change to the parent's extension does not reach an engine context that
    // already exists.
    d->before = p->before;
    d->after = p->after;
    d->readGroups = p->readGroups;
    Py_XINCREF(d->readGroups);
  } else {
    d->algorithm = true;
    if (ctx->reads) {
      d->readGroups = buildReadGroups(ctx->reads);
      // Printing also clears the error, so the context can still be returned; its read_groups is
      // then None.
      if (!d->readGroups) PyErr_Print();
    }
  }
  return self;
}

uint32_t contextPosition(PyObject* context) { return dataOf(context)->position; }

void setContextPosition(PyObject* context, uint32_t position) { dataOf(context)->position = position; }

void contextExtension(PyObject* context, uint32_t* before, uint32_t* after) {
  *before = dataOf(context)->before;
  *after = dataOf(context)->after;
}

// The engine calls this after each step and after stop(), with its thread state current. Strings
// and lists that a script took from a read remain valid, but any further attribute access on the
// Read raises.
void releaseBatches(PyObject* context) {
  ContextData* d = dataOf(context);
  std::lock_guard<std::mutex> lock(d->mutex);
  d->batches.clear();
}

}  // namespace script
