#ifndef DRIVER_BASE_ERRORFORMAT_H
#define DRIVER_BASE_ERRORFORMAT_H

// The error formatter and the registry of every error format in the program.
//
// formatError(fmt, ...) returns "Error: " followed by the formatted message,
// whole however long, in thread-local storage that the same thread's next
// formatError or errorText call overwrites: throw or copy it at once.
//
//   throw std::runtime_error(formatError("%s: Missing reference", name));
//
// Each call site registers its literal format in the link section
// "set_err_fmt", so that `driver --query_error_format` can list them all.
// The format must therefore be a string literal.

#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#define DRIVER_ERR_FMT_SECTION set_err_fmt

// Registers the literal fmt at build time and yields it.
#define DRIVER_REGISTER_ERR_FMT(fmt)                                                     \
  ([]() -> const char* {                                                                 \
    static const char* const kRegisteredFormat                                           \
        __attribute__((used, section("set_err_fmt"), aligned(sizeof(const char*)))) = fmt; \
    return kRegisteredFormat;                                                            \
  }())

#define formatError(fmt, ...) formatErrorImpl(DRIVER_REGISTER_ERR_FMT(fmt), ##__VA_ARGS__)
#define errorText(fmt) errorTextImpl(DRIVER_REGISTER_ERR_FMT(fmt))

const char* formatErrorImpl(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
const char* errorTextImpl(const char* fmt);

// printf into a string, whole however long the text.
std::string vprintfText(const char* fmt, va_list ap);
std::string printfText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes every registered format, "%d\t%s" with its catalogue number (-1 for
// the uncatalogued ones), as `--query_error_format` shows them.
void listErrorFormats(FILE* out);

// Writes the line of a refusal that ends the run: text, with "Error: "
// before it where it does not start so already (texts thrown by readers and
// algorithms often name their component first: "Realigner: Failed to load
// interval list x.bed"), then a line feed. Allocates nothing: memory may be
// what the run lacks.
void printRefusal(FILE* out, const char* text);

// Number of distinct registered formats (for tests).
size_t registeredErrorFormatCount();

// Text read from an input (a name, a tag, a field) as a message quotes it:
// TAB, LF and CR as \t, \n and \r, any other control byte or DEL as \xHH, a
// backslash doubled; all other bytes, UTF-8 included, as they are. So an ESC
// or a line break in a file cannot act on the terminal or forge a line of the
// log, and a NUL inside a std::string shows instead of ending the message.
// \t, \n, \r and \\ are the escapes --replace_rg decodes, so a quoted @RG
// line can be given back to it as it is shown.
std::string printableText(std::string_view text);

// A file name or argument as one word of a command a message prints for the
// user to run: as it is when it holds only letters, digits and _ - . / + , :
// = @ %; else in single quotes, a quote inside written '\''; and where it
// holds a control byte or DEL, in bash's $'...' form with \xHH escapes, so
// that the message stays one line and the command still names the file.
//
//   shellWord("my run/it's.bam")  ->  'my run/it'\''s.bam'
std::string shellWord(std::string_view text);

// The words of a text that joins shellWord words with blanks, each given
// back as it was: the forms shellWord writes are undone ('...', \' between
// them, and $'...' with \\, \' and \xHH), and any other byte, double quotes
// and other backslashes included, is taken as it stands, so that a text of
// plain words joined by blanks splits at its blanks.
//
//   shellWords("driver -i 'my run/x.bam'")  ->  {"driver", "-i", "my run/x.bam"}
std::vector<std::string> shellWords(std::string_view text);

// The name of the file a printed command that mends input writes: the
// input's file name without its folder and without the first of endings it
// ends with (letter case aside, and only where a name remains), then
// newEnding; in the folder the command runs in, never the input itself
// ("x.bam" fixed again gives "x.fixed.fixed.bam"). Not quoted: give it to
// shellWord.
//
//   fixFileName("/data/x.vcf.gz", {".vcf.gz", ".vcf"}, ".sorted.vcf.gz")  ->  x.sorted.vcf.gz
std::string fixFileName(std::string_view input, std::initializer_list<std::string_view> endings,
                        std::string_view newEnding);

// Items of a list as a message names them: "a", "a and b", "a, b and c";
// past most of them the first most - 1 and how many more ("a, b, c and 5
// more" for most 4), so that a message over a thousand names stays short.
std::string listedText(const std::vector<std::string>& items, size_t most);

// The name a printed command gives a file it writes, so that running it
// never writes over one: name where it is free, else the first free of name
// with ".1", ".2", ... before its extension (from the last '.' of its file
// name, which stays last; from the one before for a name ending ".gz"). A
// name is free where neither it nor it followed by one of companions (the
// index the command makes beside it) exists.
//
//   firstFreeName("/data/x.fixed.bam", {".bai"})  ->  /data/x.fixed.1.bam, where /data/x.fixed.bam exists
//   firstFreeName("x.sorted.vcf.gz", {".tbi"})    ->  x.sorted.1.vcf.gz, where x.sorted.vcf.gz exists
std::string firstFreeName(const std::string& name, std::initializer_list<std::string_view> companions);

#endif
