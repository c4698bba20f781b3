/*
 * Declares the conversion functions that the type table stores as pointers, so each signature has
 * to match the Decoder or Encoder alias. A lookup picks a row, and the caller goes through its
 * pointers: one from PLC bytes to a value, one from a value's text to PLC bytes. Several type
 * names share a function, so a change to one can reach more than one type.
 */
#pragma once
// The decoders and encoders the data type table is made of.
#include "codec/data_type.h"

namespace codec::entries {

using Buf = std::optional<std::span<const uint8_t>>;

// The bit index must be 0 to 7. The other decoders take the parameter to fit the shared signature
// and ignore it.
core::Result<core::Value> decodeBool(int bitIndex, Buf buf);
core::Result<core::Value> decodeU8(int bitIndex, Buf buf);
core::Result<core::Value> decodeI8(int bitIndex, Buf buf);
core::Result<core::Value> decodeI16(int bitIndex, Buf buf);
core::Result<core::Value> decodeU16(int bitIndex, Buf buf);
core::Result<core::Value> decodeI32(int bitIndex, Buf buf);
core::Result<core::Value> decodeU32(int bitIndex, Buf buf);
core::Result<core::Value> decodeReal(int bitIndex, Buf buf);
core::Result<core::Value> decodeI64(int bitIndex, Buf buf);
core::Result<core::Value> decodeU64(int bitIndex, Buf buf);
// Takes the whole buffer, so the caller's byte count decides the length of the text.
core::Result<core::Value> decodeText(int bitIndex, Buf buf);
core::Result<core::Value> decodeUnknown(int bitIndex, Buf buf);

// In the encoders, text is what gets parsed, while shown serves failure messages alone.
core::Result<core::Bytes> encodeBool(std::string_view name, const std::string& text, const std::string& shown);
core::Result<core::Bytes> encodeI8(std::string_view name, const std::string& text, const std::string& shown);
core::Result<core::Bytes> encodeI16(std::string_view name, const std::string& text, const std::string& shown);
core::Result<core::Bytes> encodeI32(std::string_view name, const std::string& text, const std::string& shown);
core::Result<core::Bytes> encodeI64(std::string_view name, const std::string& text, const std::string& shown);
core::Result<core::Bytes> encodeU8(std::string_view name, const std::string& text, const std::string& shown);
core::Result<core::Bytes> encodeU16(std::string_view name, const std::string& text, const std::string& shown);
core::Result<core::Bytes> encodeU32(std::string_view name, const std::string& text, const std::string& shown);
core::Result<core::Bytes> encodeU64(std::string_view name, const std::string& text, const std::string& shown);
core::Result<core::Bytes> encodeReal(std::string_view name, const std::string& text, const std::string& shown);
// Accepts whatever text it is given, as the text's bytes are the result.
core::Result<core::Bytes> encodeText(std::string_view name, const std::string& text, const std::string& shown);
core::Result<core::Bytes> encodeUnknown(std::string_view name, const std::string& text, const std::string& shown);

}  // namespace codec::entries
