#ifndef DRIVER_ALGO_PYTHON_SCRIPTMODULE_H
#define DRIVER_ALGO_PYTHON_SCRIPTMODULE_H

// The builtin module "kelmaron" that scripts of the "Python" algorithm see:
// `Context`, a script's view of the run (contig, shard, read groups, reads,
// reference, temporary files), and `Read`, a read-only view of one read.
//
// The module is built by multi-phase initialisation with heap types, so each
// sub-interpreter that imports it gets its own module and types. Objects are
// made only here: contexts by newContext, reads by Context.fetch_reads.
//
// Reads are handed out in batches. A batch holds the read pointers of one
// fetch_reads result; the context owns it and each Read object holds only a
// weak reference, so releasing the context's batches (after every step of
// an engine, or at the algorithm context's next fetch) purges every Read of
// them: any later access raises RuntimeError "The read has been purged".
//
// Threading: every function here needs the interpreter lock with a thread
// state of the context's interpreter current. fetch_reads, coverage and
// fetch_ref drop the lock for their native work, under a per-context mutex.
//
// Area-private header: only the python area includes it (it pulls in
// Python.h).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

struct AlgoContext;

namespace script {

// The module's init function, for PyImport_AppendInittab("kelmaron", ...).
PyObject* initModule();

// A new Context over ctx (borrowed; it must outlive the object), in the
// interpreter of module (the imported "kelmaron"). Without parent: the
// algorithm's context (position 0, no extension, read groups from ctx's
// read cache); with one: an engine's context taking over the parent's
// extension and read groups. Null with a Python error set.
PyObject* newContext(PyObject* module, AlgoContext* ctx, PyObject* parent);

// Context fields used by the algorithm between protocol calls.
uint32_t contextPosition(PyObject* context);
void setContextPosition(PyObject* context, uint32_t position);
void contextExtension(PyObject* context, uint32_t* before, uint32_t* after);
// Drops every read batch of the context: its Read objects are purged.
void releaseBatches(PyObject* context);

// The auxiliary fields of a record's area [p, end) as Read.aux returns
// them: with wanted (a two-letter tag) that tag's value or None, else the
// list of (tag, value) pairs. Every field is checked against end:
// ValueError for a field that runs past it, TypeError for a type letter
// it does not know.
PyObject* auxFields(const uint8_t* p, const uint8_t* end, const char* wanted);

}  // namespace script

#endif
