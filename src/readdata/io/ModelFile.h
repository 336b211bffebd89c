#ifndef DRIVER_READDATA_IO_MODELFILE_H
#define DRIVER_READDATA_IO_MODELFILE_H

// Model files: a few "#" header lines, then the Base64 text (64-character
// lines) of an envelope that holds a zlib-compressed document (JSON) sealed to
// an RSA key pair:
//
//   int32 N (little-endian) | N bytes: AES-128 session key sealed with RSA |
//   16 bytes: IV | AES-128-CBC ciphertext of the zlib stream
//
//   writeModelFile("tn.model", modelCreatedLine(), json);
//   std::string header, json;
//   if (!readModelFile("tn.model", header, json)) throw ...;
//
// The key pair is the built-in one unless the environment names another:
// KELMARON_MODEL_CERT (a DER certificate, used to write) and
// KELMARON_MODEL_KEY (a DER private key, used to read). The built-in pair is
// public, so under it the container packs a document and protects nothing;
// under a site's own pair its files are unreadable to others, though anyone
// holding the certificate can write a file the reader accepts.
//
// Documents and bodies are capped at KELMARON_MODEL_MAX_BYTES (default
// 2 GiB): a larger document is not written, and a file that would inflate
// beyond it is not read.
//
// Both functions print one message to standard error (with "Error: " in
// front) and return false on failure; they throw nothing but a FileRefused,
// for a write the system's limits on files refused (FileRefusal.h). A
// failed write leaves no file behind and an earlier file at the path as it
// was; an output declared to the run's OutputFiles is put in place with the
// run's other outputs. Any thread may call them.

#include <cstddef>
#include <string>
#include <vector>

bool writeModelFile(const std::string& path, const std::string& header, const std::string& text);
// header and text receive the header lines and the document.
bool readModelFile(const std::string& path, std::string& header, std::string& text);

// The zlib stream (default level) of [data, data + size) into out; true when
// the stream was finished.
bool deflateModelText(const void* data, size_t size, std::vector<unsigned char>& out);

// "##Created on Y-M-D by Kelmaron Inc \n" for today, local time, without
// leading zeros: the first header line of every model file written.
std::string modelCreatedLine();

#endif
