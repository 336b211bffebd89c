#ifndef DRIVER_BASE_OUTPUTFILES_H
#define DRIVER_BASE_OUTPUTFILES_H

// OutputFiles: what a run writes stays out of place until the run succeeds.
//
// Every file a run writes for its user (BAM, VCF, their indexes, metric
// files, tables, ...) is declared while the run is set up, in the writing
// algorithm's constructor, and from then on lives under a temporary name in
// its own directory ("out.bam" -> "out.bam.Xa3bQ9.tmp"). The driver calls
// commit() once every algorithm has finished, which renames each file into
// place. A run that fails instead (an error exit, quick_exit, SIGINT,
// SIGTERM or SIGHUP) removes the temporary files, so nothing half-written is
// left and a file that was at the path before the run is as it was.
//
//   OutputFiles& files = OutputFiles::run();
//   files.declare(name(), outputPath_);                          // constructor
//   files.declareIndex(name(), outputPath_ + ".bai", outputPath_);
//   FILE* f = files.fopenToWrite(outputPath_, "wb");               // writer
//
// Every file the run writes is opened through openToWrite (or
// fopenToWrite), never by open(2) or fopen with a name: a declared output
// under its temporary name, any other file (a shard's part, a sorted
// chunk, an index beside a temporary file) as it is named, and none once a
// failed run has discarded its files. openIOHandle does it for writing and
// redirects a declared path for reading too, so writers that open files
// through it need nothing; code that unlinks an output uses remove.
//
// An output is the file its path leads to: through a symbolic link, the
// link's target (made, where the link dangles), with its temporary file
// and an index named after it beside that target. Standard output ("-", or
// a path naming one of the process's open descriptors: /dev/stdout,
// /dev/fd/N, /proc/self/fd/N) and an output that is a device, a pipe or a
// socket are streams: written in place, with no index beside them (one
// declared is written to the scratch directory and thrown away). A
// descriptor open on a regular file (the shell's "> f" or ">> f") is
// written whole at commit(), at the descriptor's offset, so that the
// shell's append holds and a failed run leaves the file as it was; its
// output goes to the scratch directory until then.
//
// declare() refuses an output that is the same file (same device and
// inode, or the same place, however the path is spelled) as an input
// registered with addInput (and addInput an input that is an output
// declared before), or as another output or index of the run
// (/dev/null, which holds nothing, excepted): a run never overwrites what
// it reads, nor one of its outputs with another. It refuses, before the
// run's work, what commit() could not put in place: a folder where the
// user may not make the temporary file, and a file of another user's in a
// sticky folder (/tmp), which only its owner or the folder's may replace.
//
// Temporary files of the run (per-shard files) are registered with
// addTemporary (Algo::tempfile does it) and removed by a failed run too; so
// are the run's temporary directories, when they are empty by then.
//
// A run killed outright (SIGKILL, a power cut) removes nothing. Every
// temporary file it makes beside an output therefore carries the mark of
// its process in its name, ".driver-PID" after the output's name
// ("out.bam.driver-4242-Xa3bQ9.tmp", "out.vcf.gz_7.driver-4242_Qw12Er"),
// and a later run that declares the same output removes the marked files
// of processes that have ended, with one line on standard error; so does a
// later run whose output is a descriptor open on that file (">> out.vcf"),
// beside which the output is gathered. What the run names after an output
// while it works (sorted chunks, shards' parts) goes where
// temporaryNamedAfter says: beside a file, never beside a stream. Its
// scratch folder in $TMPDIR carries the host and the process likewise
// ("driver-HOST-4242-Xa3bQ9"), and the next run of this host removes it
// (sweepScratch); its folder in a temporary directory the user gave
// ("DIR/job4242", or "DIR/job4242-Xa3bQ9" where that name is taken) names
// the host in its lock file, and the next run given that directory removes
// it (makeRunDirectory).
//
// A process id alone cannot tell a killed run: runs in other PID namespaces
// (containers sharing the host name and a scratch mount) have ids that mean
// nothing here, and an id that runs here may be another process's than the
// killed run's (a container's first process is 1 in every container). So
// a run holds, for as long as it lives, an exclusive lock (flock) on the
// file "run.lock" in its scratch folder and, beside every output it
// writes, on a lock file made with the output's temporary file
// ("out.bam.driver-4242-Xa3bQ9.lock"; never the temporary file itself,
// which a writer may lock on its own). A later run removes a folder only
// once it has taken that lock itself. Beside an output, the lock files of
// an id decide alone: its marked files go when every one of them is free,
// whatever runs under that id here, and stay while one is held; only an id
// with no lock file in that folder (an older build's files, or where the
// file system grants no lock) goes by whether a process of that id runs
// here, and never the id 1 (every container's main process) nor the run's
// own, which here tell nothing of a run in another namespace. A scratch
// folder without the lock file is left alone. The locks taken by the
// sweeper are held until the names are gone, so a run making a file in
// that instant finds it taken and makes another.
//
// A run that dies of a fatal signal (SIGSEGV, SIGFPE, SIGBUS, SIGILL,
// SIGABRT) removes them too: every temporary name is also kept in a list
// that the crash handler reads without locks or allocation, and
// removeForCrash() unlinks them with async-signal-safe calls. Once a
// failed run has discarded its files, no new temporary file or directory is
// made: addTemporary removes what it is given, scratchDirectory throws and
// openToWrite refuses, so that a writer that comes late leaves nothing.
//
// Thread-safety: every member may be called from any thread.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class OutputFiles {
 public:
  OutputFiles();
  // Removes what commit() has not put in place.
  ~OutputFiles();
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;

  // The process's own registry; never destroyed (the process may end with
  // quick_exit). It discards at exit and at quick_exit of the process that
  // made it (not of a forked child).
  static OutputFiles& run();
  // Makes run() discard on SIGINT, SIGTERM and SIGHUP too (after which the
  // run ends, see endIfInterrupted), and on the fatal signals of the crash
  // handler. Once, in main, after installCrashHandlers() and before the
  // run makes a file (the driver: once its options are read). Lets
  // through the signals holdStopSignals() held, which then take this path.
  // Throws ThreadRefused when the system refuses the thread that does the
  // cleanup for those signals.
  static void installCleanupHandlers();
  // Blocks SIGINT, SIGTERM and SIGHUP until installCleanupHandlers() runs.
  // The first process of a PID namespace (a container's) loses every such
  // signal that comes while it has no handler, so one sent as the program
  // starts would let the run go on; a blocked one waits for the handler.
  // For the program's first code (its .preinit_array), before any other
  // thread starts; it calls only the C library.
  static void holdStopSignals();
  // When one of those signals has come, discards the run's files, says on
  // standard error which signal stopped the run ("driver: stopped by
  // SIGTERM (Terminated): ...") and ends the process by that signal, or,
  // where the signal cannot end it (the first process of a PID namespace,
  // as in a container, ignores it), with status 128 + its number; else
  // returns at once. A thread about to end the process for an error calls
  // it first: the cleanup of an interrupted run removes files that other
  // threads are still writing, and the errors that follow must not end the
  // run in the signal's place. Of several threads calling it, one ends the
  // process and the others wait for that; so does a thread that exits the
  // process meanwhile. A signal that comes once the process exits (its run
  // over, endIfInterrupted not called since) finds nothing to stop, and the
  // process ends with its own status.
  static void endIfInterrupted();
  // Unlinks every temporary file of every registry and wipes the run's
  // temporary directories, with async-signal-safe calls only: for the
  // fatal-signal handler. Outputs already put in place are not touched.
  // From the first call on, a temporary name registered by another thread
  // is removed at once and refused (addTemporary false, a throw for a new
  // output or scratch directory).
  static void removeForCrash();

  // A file the run reads, with its index files (.bai, .csi, .crai, .fai,
  // .tbi, .idx beside it): no output may be the same file as any of them.
  // Paths that do not exist are ignored. Throws std::invalid_argument, as
  // declare() does, where an output of the run declared before is one of
  // them: whichever is named first, the run is refused before its work.
  // The values of option rows marked input() come here as they are parsed
  // (OptionTable), every other file a run reads as its algorithm learns its
  // name (parts to merge, files a model or list names).
  void addInput(const std::string& path);

  // Whether two paths name one file, however they are spelled: the same
  // device and inode when both exist, else the same place (the directory
  // resolved), or the same spelling (their file keys, SameFiles.h: a list
  // of paths finds its repeats there with one stat a path). False for "-".
  static bool sameFile(const std::string& a, const std::string& b);

  // An output written by owner (an algorithm's name, for messages). Throws
  // std::invalid_argument when it is the same file as an input or as
  // another output or index of the run (a path declared twice included),
  // and "OWNER: cannot open file PATH, REASON; WAY ON" when it cannot be
  // written or put in place, or its temporary file (created now, so an
  // unwritable place fails before the run starts) cannot be made;
  // std::runtime_error once the run has discarded its files.
  void declare(const std::string& owner, const std::string& path);
  // The objects that declare outputs (the run's algorithms) each begin as
  // an owner and end with their lives: an output is the owner's begun last
  // and not ended when it is declared. Once its owner has ended, an output
  // declared again is taken on by the new declaration, where it would
  // otherwise be refused: a program (a test) that builds an algorithm anew
  // with the same output. beginOwner gives the owner's number for endOwner.
  int beginOwner();
  void endOwner(int owner);

  // As declare, for the index of dataPath (declared before): thrown away
  // when dataPath is a stream. An index named after dataPath
  // ("DATA.tbi") goes beside the file dataPath leads to; one of that name
  // beside a link at dataPath, an earlier run's, goes once the new index is
  // in place. Declaring the same index of the same output again does
  // nothing.
  void declareIndex(const std::string& owner, const std::string& indexPath, const std::string& dataPath);

  // What an output path is when it is no file of its own: standard output
  // ("-" or a path naming descriptor 1), another open descriptor of the
  // process, a device, a pipe or a socket; kFile for anything else (a
  // regular file, one not made yet).
  enum class Stream { kFile, kStandardOutput, kDescriptor, kDevice, kPipe, kSocket };
  static Stream streamOf(const std::string& path);
  // "standard output", "an open file descriptor", "a device", "a pipe", "a
  // socket"; empty for kFile.
  static std::string streamText(Stream kind);
  // Whether files named after the output ("OUT.targetWeights") may go
  // beside it: not beside standard output or a descriptor, nor a device
  // (/dev/null.x would go to /dev).
  static bool namesFilesBeside(Stream kind) { return kind == Stream::kFile || kind == Stream::kPipe || kind == Stream::kSocket; }
  // Throws std::invalid_argument "OWNER: cannot write PATH, which is KIND:
  // WHY; give the name of a file instead, e.g. EXAMPLE" when the declared
  // output path is a stream: for an output that its writer must seek in
  // (an HDF5 file).
  void requireFile(const std::string& owner, const std::string& path, const std::string& why,
                   const std::string& example) const;

  // The name to open path under for writing, also to change a file written
  // before in place: the temporary file of a declared output (which
  // commit() then puts in place), "/dev/null" for one once the run has
  // discarded its files (a writer that comes late never reaches the earlier
  // file), else path itself.
  std::string writePath(const std::string& path);
  // Opens path for writing as open(2) does, with flags (O_WRONLY or
  // O_RDWR, and O_CREAT, O_TRUNC, O_EXCL or O_APPEND as the writer needs;
  // O_CLOEXEC is added) and mode: the one way the run makes a file or
  // writes one, a declared output under writePath's name. The open happens
  // under the registry's lock, so that it comes either before a failed
  // run's cleanup, which removes the file where it is the run's, or after,
  // and fails: a writer that comes late (a thread still running as the
  // cleanup of a stop signal or another thread's failure ends) makes
  // nothing, neither beside an output nor in the scratch folder. A file
  // that is there and no regular one (a FIFO, a device) is opened outside
  // the lock, without O_CREAT: that makes no file, and a FIFO's open waits
  // for its reader; with O_EXCL, nothing that is there is opened (EEXIST),
  // whatever it is. The descriptor, or -1 with errno set: ECANCELED once the
  // run has discarded its files or the handler of a fatal signal removes
  // them, with no file made.
  int openToWrite(const std::string& path, int flags, mode_t mode = 0666);
  // openToWrite for stdio, mode as fopen's ("w", "wb", "a", "w+", "wx"):
  // the stream, or null with errno set.
  FILE* fopenToWrite(const std::string& path, const char* mode);
  // For a library that opens files by name only (HDF5, LMDB): a name of the
  // file that openToWrite(path, ...) opened at fd, which leads to that file
  // alone ("/proc/self/fd/N"), so that the library's open makes no file,
  // also once the cleanup has removed the name the file was made under;
  // writePath(path) where the system names no open files (no /proc).
  std::string nameOfOpenFile(int fd, const std::string& path);
  // The name to open path under for reading: the temporary file of a
  // declared output not committed yet, else path itself.
  std::string readPath(const std::string& path) const;
  // Removes path: a declared output is removed at commit() unless it is
  // written again before, and never once the run has discarded its files;
  // anything else at once. Like unlink(2).
  int remove(const std::string& path);

  // The owner of a declared output ends without a result for it, while the
  // run goes on (an algorithm that found no data to estimate from): what it
  // wrote goes at commit, and a file at path from before the run stays as
  // it was, as a failed run leaves it. Nothing for an output written
  // directly (standard output, a FIFO). Writing it again undoes this.
  void keepEarlier(const std::string& path);

  // A temporary file of the run, removed when the run fails. False when the
  // run has already failed and discarded its files: path is removed at once
  // and must not be used.
  bool addTemporary(const std::string& path);
  // addTemporary for a file about to be made by owner (for the message):
  // throws std::runtime_error "OWNER: the run has ended; no temporary file
  // is made" where the run has discarded its files, so that nothing is made
  // after its cleanup (a stop signal's, on another thread).
  void addTemporaryOrFail(const std::string& owner, const std::string& path);
  // Creates a temporary file from a mkstemps(3) pattern (the name is
  // written into pattern) and registers it as addTemporary does, under one
  // lock, so that no file of the run exists unregistered while another
  // thread cleans up. 0, an errno of mkstemps, or ECANCELED when the run has
  // already failed (no file is left).
  int makeTemporary(char* pattern, int suffixLength);
  // Creates a file of a unique name from a mkstemps(3) pattern (the name is
  // written into pattern; mode 0600) that the run does not remove (a
  // debugging file the user asked for), refused as openToWrite refuses:
  // the descriptor, or -1 with errno set (ECANCELED once the run has
  // discarded its files).
  int makeUnique(char* pattern, int suffixLength);
  // Removes a temporary file and forgets it. Like unlink(2).
  int removeTemporary(const std::string& path);
  // Forgets a temporary file without removing it: the run keeps it (a
  // file the user asked to keep). Call once the run has succeeded; from then
  // on a failure leaves it too. A file carrying this process's mark loses it
  // (renamed, unless that name is taken), so that no later run takes it for
  // a leftover; returns the name the file now has.
  std::string keepTemporary(const std::string& path);

  // Removes beside path the marked files named after it that a run killed
  // outright left, as declare() does beside an output (a file the run
  // keeps beside an input, made through makeTemporary under
  // path + temporaryMark() + "-XXXXXX"), with one line on standard error
  // from owner. This run's own are left.
  void removeStale(const std::string& owner, const std::string& path);

  // The mark of this process's temporary files beside an output:
  // ".driver-PID". Put it after the output's name and before any suffix
  // that must stay last.
  static std::string temporaryMark();
  // The one rule for a file the run makes and names after output while it
  // works (a sorted chunk, a shard's part, a component's file): the name
  // "STEM" + suffix + temporaryMark(), to which the caller adds a unique
  // part and makes the file. For an output that is a file, or none yet,
  // STEM is the path of the file it leads to (through a link, its target),
  // so that the file goes on the output's disk and a later run declaring
  // the output removes it where a killed run left it (the name begins with
  // the output's and its suffix with '.' or '_'). For a stream (streamOf:
  // standard output, a descriptor, a device, a pipe, a socket), whose
  // folder is no place for the run's files (/dev, /proc/self/fd), STEM is
  // the stream's name in the scratch folder, which a later run removes
  // whole. Throws as scratchDirectory does.
  std::string temporaryNamedAfter(const std::string& output, const std::string& suffix);
  // Where the run keeps temporary files when no temporary directory is
  // configured: a private directory in $TMPDIR (or /tmp), made on first use,
  // named after the host and the process ("driver-HOST-PID-XXXXXX") and
  // holding the run's lock ("run.lock"). Sweeps as sweepScratch does, when
  // that has not been done.
  // Throws std::runtime_error when it cannot be made, or when the run has
  // failed and discarded its files.
  std::string scratchDirectory();
  // Removes from $TMPDIR (or /tmp) the scratch folders that runs of this
  // host killed outright left (their lock free), with one line on standard
  // error; never another host's folder, another user's, a symbolic link, a
  // name of another form, nor a folder without its lock file. One read of
  // the folder, once per registry: the driver calls it as a run starts, so
  // that a run sweeps whether it makes a scratch folder or not.
  void sweepScratch();

  // Makes the run's folder in a temporary directory the user gave, holding
  // the run's lock ("run.lock", naming this host): dir ("DIR/jobPID"), or,
  // when a folder of that name is there already (another run's: runs that
  // are the first processes of their PID namespaces all have the id 1),
  // one of its own beside it ("DIR/jobPID-XXXXXX", XXXXXX six random
  // letters or digits); runDirectory() tells which. The folder is made
  // under a name of its own beside it ("DIR/jobPID-XXXXXX.HOST.tmp"), gets
  // its lock file, locked, and only then takes its name: no folder of those
  // forms is ever without its lock while its run lives, so a run killed at
  // any moment leaves nothing that the next run cannot tell for a leftover.
  // It goes at the end with all it holds after a failure, and when empty
  // after success; what a successful run leaves in it (files the user asked
  // to keep) stays, without the lock file, so that no run takes it for a
  // leftover. First removes from DIR the folders of those forms that runs
  // of this host killed outright left, as sweepScratch does, with one line
  // on standard error: so does every run given the same directory. 0, or
  // the errno of mkdir, of the lock file or of the rename, or ECANCELED
  // when the run has already failed.
  int makeRunDirectory(const std::string& dir);
  // The folder makeRunDirectory made; empty before, and once discarded.
  std::string runDirectory() const;
  // Whether path is, or lies in, a folder of the run's temporary files: the
  // one makeRunDirectory makes (or is making) in the temporary directory
  // given, or the scratch folder (or one being made in $TMPDIR). For a
  // message that says where room ran out, and which way on gives more.
  bool isTemporaryPlace(const std::string& path) const;

  // Renames every written output into place (and removes the ones removed
  // since); throws std::runtime_error naming the file when one cannot be,
  // and when the run has discarded its files (a failure or a signal on
  // another thread) or a stop signal has come.
  void commit();
  // Removes every temporary file and output not committed, and the
  // temporary directories: with what is left in them when the run has not
  // committed (a failure), only when empty after success. Safe to call again.
  // While a fatal signal is being handled it never returns: the handler
  // removes the files and ends the process by that signal.
  void discard();

 private:
  struct Output {
    std::string path;    // as declared
    std::string owner;
    std::string dataPath;  // an index: the output it indexes; empty for an output
    std::string target;  // where it goes: path, with symbolic links resolved (a descriptor's file, where known)
    std::string temp;    // empty when written directly
    std::string staleIndex;  // an index: its name beside a link, removed once it is in place
    bool direct = false;         // a stream: written in place
    int appendTo = -1;           // a descriptor open on a regular file: temp written to it at commit
    bool written = false;
    bool removeTarget = false;   // removed since declared, not written again
    bool thrownAway = false;     // an index of a stream
    int lock = -1;               // holds temp's lock file locked while the run needs it
    int ownerNumber = 0;         // beginOwner's number of the owner declaring it, 0 for none
    bool ownerEnded = false;     // its owner has ended: the next declaration takes it on
    bool stream() const { return direct || appendTo >= 0; }
  };
  struct FileId {
    dev_t dev;
    ino_t ino;
    std::string path;
  };

  // At the exit of the process that made run(): discards, or ends the run
  // by a signal that came before (see endIfInterrupted).
  static void discardAtExit();
  // Discards, says which signal stopped the run and ends the process: the
  // rest of endIfInterrupted, for the one thread that ends it.
  [[noreturn]] static void endBySignal();

  Output* find(const std::string& path);
  const Output* find(const std::string& path) const;
  // dataPath: the output an index indexes (data, once declared), empty for
  // an output.
  void declareLocked(const std::string& owner, const std::string& path, const std::string& dataPath,
                     const Output* data);
  // Refuses o, whose file is earlier's.
  [[noreturn]] static void refuseTaken(const Output& o, const Output& earlier);
  // Refuses path, whose file (path, or the file a link at it leads to) is
  // fileOwner's in a sticky folder.
  [[noreturn]] void refuseStickyLocked(const std::string& owner, const std::string& path, const std::string& file,
                                       uid_t fileOwner) const;
  void refuseInputLocked(const std::string& owner, const std::string& path, const struct stat& st) const;
  std::string writePathLocked(const std::string& path);
  int makeUniqueLocked(char* pattern, int suffixLength);
  std::string scratchDirectoryLocked();
  void sweepScratchLocked();
  // Removes from the directory of output the marked files whose names begin
  // with the output's name (followed by '.' or '_') and whose process has
  // ended (see the top: the id and the locks); writes one line naming them,
  // from owner, to standard error.
  // declare() calls it once for every output it writes under a temporary
  // name (a path declared again returns before, another name of the same
  // file is refused before).
  void removeStaleLocked(const std::string& owner, const std::string& output);
  // The base names of the files this run made beside its outputs: their
  // temporary and lock files and the registered temporary files. Every
  // output is declared while the run is set up, and what the run makes
  // beside one before the last is declared is registered.
  std::unordered_set<std::string> ownNamesLocked() const;
  // Removes the folders in base but own (the name of the run's own) that
  // runs of this host killed outright left, their lock free: scratch
  // folders (see sweepScratch), or else temporary folders ("jobPID" or
  // "jobPID-XXXXXX", and those being made, see makeRunDirectory).
  static void removeStaleFolders(const std::string& base, const std::string& own, bool scratch);
  // Keeps path in (or drops it from) the list the crash handler reads.
  void remember(const std::string& path, bool directory);
  // Whether the crash handler has begun removing the run's files; a name
  // remembered before this is asked is either removed by the handler or
  // seen here.
  static bool crashing();
  void forget(const std::string& path);
  // Removes o's lock file and lets the lock go.
  void releaseLock(Output& o);

  // Every container a temporary file goes into finds it in constant time:
  // a run makes one per shard and output, hundreds of thousands on a
  // reference of many contigs.
  mutable std::mutex mutex_;
  std::vector<Output> outputs_;
  std::unordered_map<std::string, size_t> outputIndex_;  // declared path -> outputs_ index
  // Every output and index by its file: the device and inode of one that
  // exists ("#DEV:INO", /dev/null left out), else the target.
  std::unordered_map<std::string, size_t> targets_;
  std::vector<FileId> inputs_;
  std::vector<int> owners_;  // the owners begun and not ended, in order
  int lastOwner_ = 0;
  std::unordered_set<std::string> temporaries_;
  std::vector<std::string> directories_;
  std::string scratch_;
  int scratchLock_ = -1;       // held on scratch_'s lock file
  std::string runDirectory_;   // made by makeRunDirectory
  int runDirectoryLock_ = -1;  // held on its lock file
  bool scratchSwept_ = false;
  std::unordered_map<std::string, struct CrashNode*> crashNodes_;
  bool committed_ = false;
  bool discarded_ = false;  // ended without commit(): late writers write nowhere
  // The folders of the run's temporary files, resolved, for
  // isTemporaryPlace: under a lock of their own, which is taken under
  // mutex_ (never the other way), so that a message made while mutex_ is
  // held can ask.
  struct TemporaryPlaces {
    std::string runDirectory;      // makeRunDirectory's folder
    std::string runDirectoryBase;  // the directory it was given
    std::string scratch;           // the scratch folder
  };
  mutable std::mutex placesMutex_;
  TemporaryPlaces temporaryPlaces_;
};

#endif
