#include "rustdesk/messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace tessery::rustdesk {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encoded(const google::protobuf::MessageLite& m) {
  auto bytes = encode_message(m);
  EXPECT_TRUE(bytes);
  return bytes.value_or(Bytes{});
}

Bytes raw(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// A length-delimited field: its tag bytes, then the length of `body` (under 128), then `body`.
Bytes field(Bytes tag, const Bytes& body) {
  tag.push_back(static_cast<std::uint8_t>(body.size()));
  tag.insert(tag.end(), body.begin(), body.end());
  return tag;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RendezvousMessages, BuildersGiveTheKnownBytes) {
  EXPECT_EQ(encoded(build_register_id("", 0)), raw({0x32, 0x00}));
  EXPECT_EQ(encoded(build_register_id("A", 0)), raw({0x32, 0x03, 0x0A, 0x01, 0x41}));

  RendezvousMessage response;
  response.mutable_register_id_response();
  EXPECT_EQ(encoded(response), raw({0x3A, 0x00}));
  response.mutable_register_id_response()->set_request_pk(true);
  EXPECT_EQ(encoded(response), raw({0x3A, 0x02, 0x10, 0x01}));

  RendezvousMessage pk;
  pk.mutable_register_pk_response()->set_result(pb::RegisterPkResponse::UUID_MISMATCH);
  EXPECT_EQ(encoded(pk), raw({0x82, 0x01, 0x02, 0x08, 0x02}));

  // The id arm of the one-of is written even when empty, after the plain fields.
  auto relay = encoded(build_relay_response("", "", "", ""));
  EXPECT_EQ(relay, raw({0x9A, 0x01, 0x09, 0x3A, 0x05, '0', '.', '2', '.', '2', 0x22, 0x00}));

  EXPECT_TRUE(encoded(RendezvousMessage{}).empty());
}

TEST(RendezvousMessages, BuildersFillOnlyTheirFields) {
  auto sent = build_punch_hole_sent("\x01\x02", "123456789", "relay:21117", 7).punch_hole_sent();
  EXPECT_EQ(sent.socket_addr(), "\x01\x02");
  EXPECT_EQ(sent.nat_type(), pb::UNKNOWN_NAT);  // a number outside the named ones
  EXPECT_EQ(sent.version(), "0.2.2");
  EXPECT_EQ(build_punch_hole_sent("", "", "", 2).punch_hole_sent().nat_type(), pb::SYMMETRIC);

  auto request = build_request_relay("uuid-1", "", "\x05").request_relay();
  EXPECT_EQ(request.uuid(), "uuid-1");
  EXPECT_EQ(request.relay_key(), "");
  EXPECT_EQ(request.id(), "");
  EXPECT_FALSE(request.secure());

  auto local = build_local_addr("a", "b", "relay", "id").local_addr();
  EXPECT_EQ(local.local_addr(), "b");
  EXPECT_EQ(local.version(), "0.2.2");

  std::uint8_t uuid[16] = {1, 2, 3};
  std::uint8_t key[32] = {9};
  auto reg = build_register_pk("111222333", uuid, key).register_pk();
  EXPECT_EQ(reg.uuid().size(), 16u);
  EXPECT_EQ(reg.pk().size(), 32u);
  EXPECT_TRUE(reg.text_4().empty());
}

TEST(RendezvousMessages, ParsingKeepsUnknownValuesAndRejectsBrokenInput) {
  // Result numbers without a name decode and are kept.
  for (int result : {1, 9}) {
    auto parsed = parse_rendezvous_message(raw({0x82, 0x01, 0x02, 0x08, result}));
    ASSERT_TRUE(parsed) << result;
    EXPECT_EQ(static_cast<int>(parsed->register_pk_response().result()), result);
    EXPECT_TRUE(register_pk_result_name(result).empty());
  }
  EXPECT_EQ(register_pk_result_name(2), "UUID_MISMATCH");
  auto empty = parse_rendezvous_message({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->union_case(), RendezvousMessage::UNION_NOT_SET);

  const Bytes broken[] = {
      raw({0x32}),                          // tag without its length
      raw({0x32, 0x05, 0x0A}),              // length past the end
      raw({0x32, 0x02, 0x0A, 0x01}),        // nested length past its message
      raw({0x0C}),                          // a stray group end
      raw({0x32, 0x03, 0x0A, 0x01, 0xFF}),  // invalid UTF-8 in a string
      raw({0x32, 0x02, 0x1F, 0x00}),        // wire type 7
  };
  for (const auto& bytes : broken) EXPECT_FALSE(parse_rendezvous_message(bytes)) << bytes.size();
}

TEST(RendezvousMessages, ArmNamesForTheUnhandledLog) {
  EXPECT_EQ(rendezvous_arm_name(RendezvousMessage::kHealthCheck), "HealthCheck");
  EXPECT_EQ(rendezvous_arm_name(RendezvousMessage::kRelayResponse), "RelayResponse");
  EXPECT_EQ(rendezvous_arm_name(RendezvousMessage::kRegisterId), "Other");
}

TEST(PeerMessages, OneOfArmsAreWrittenEvenWhenDefault) {
  pb::MiscMessage misc;
  misc.set_refresh_video(false);
  EXPECT_EQ(encoded(misc), raw({0x50, 0x00}));
  auto decoded = parse_peer_message(raw({0x9A, 0x01, 0x02, 0x50, 0x00}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->misc().kind_case(), pb::MiscMessage::kRefreshVideo);

  PeerMessage audio;
  audio.mutable_misc()->mutable_audio_format()->set_sample_rate(48000);
  audio.mutable_misc()->mutable_audio_format()->set_channels(2);
  EXPECT_EQ(encoded(audio.misc()), raw({0x42, 0x06, 0x08, 0x80, 0xF7, 0x02, 0x10, 0x02}));

  PeerMessage key;
  key.mutable_key_event()->set_chr(0);
  EXPECT_EQ(encoded(key), raw({0x7A, 0x02, 0x20, 0x00}));
}

TEST(PeerMessages, UnknownFieldsSurviveAndLastArmWins) {
  // Field 14 with wire type 2 is not the cursor id arm: kept as an unknown field.
  auto odd = raw({0x72, 0x01, 0x00});
  auto parsed = parse_peer_message(odd);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->union_case(), PeerMessage::UNION_NOT_SET);
  EXPECT_EQ(encoded(*parsed), odd);

  // Two different arms: the second one holds.
  auto two = parse_peer_message(raw({0x9A, 0x01, 0x02, 0x50, 0x01, 0x9A, 0x01, 0x02, 0x60, 0x01}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->misc().kind_case(), pb::MiscMessage::kVideoReceived);

  // A misc field that does not exist stays as an unknown field.
  auto unknown_misc = raw({0x9A, 0x01, 0x02, 0x58, 0x01});
  auto kept = parse_peer_message(unknown_misc);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->misc().kind_case(), pb::MiscMessage::KIND_NOT_SET);
  EXPECT_EQ(encoded(*kept), unknown_misc);
}

TEST(PeerMessages, PackedListsAndStrictStrings) {
  auto packed = parse_peer_message(raw({0x52, 0x05, 0x22, 0x03, 0x01, 0x04, 0x1D}));
  auto unpacked = parse_peer_message(raw({0x52, 0x06, 0x20, 0x01, 0x20, 0x04, 0x20, 0x1D}));
  ASSERT_TRUE(packed && unpacked);
  ASSERT_EQ(packed->mouse_event().modifiers_size(), 3);
  EXPECT_EQ(packed->mouse_event().modifiers(2), pb::Shift);
  EXPECT_EQ(encoded(*unpacked), encoded(*packed));  // always written packed

  EXPECT_TRUE(parse_peer_message(raw({0x82, 0x01, 0x04, 0x12, 0x02, 0xFF, 0xFE})));
  EXPECT_FALSE(parse_peer_message(raw({0x82, 0x01, 0x04, 0x32, 0x02, 0xFF, 0xFE})));

  EXPECT_EQ(pb::ControlKey_Name(pb::CtrlAltDel), "CtrlAltDel");
  EXPECT_FALSE(pb::ControlKey_IsValid(80));
  EXPECT_TRUE(pb::ControlKey_IsValid(101));
}

// Plain fields 1, 2, 4 and 9 around the arm 7 of a one-of: the arm goes after all of them, at
// every depth, and the unknown fields last.
TEST(PeerMessages, TheOneOfArmIsWrittenAfterThePlainFields) {
  PeerMessage m;
  auto* login = m.mutable_login_request();
  login->set_text_1("a");
  login->set_password("b");
  login->set_text_4("c");
  login->set_flag_9(true);
  login->mutable_file_mode();
  auto inner = raw({0x0A, 0x01, 'a', 0x12, 0x01, 'b', 0x22, 0x01, 'c', 0x48, 0x01, 0x3A, 0x00});
  auto expected = raw({0x3A, 0x0D});
  expected.insert(expected.end(), inner.begin(), inner.end());
  EXPECT_EQ(encoded(m), expected);

  // An unknown field read in before the arm is written back after it.
  auto with_unknown = raw({0x3A, 0x10, 0xA0, 0x06, 0x05});
  with_unknown.insert(with_unknown.end(), inner.begin(), inner.end());
  auto parsed = parse_peer_message(with_unknown);
  ASSERT_TRUE(parsed);
  auto again = encoded(*parsed);
  auto tail = raw({0xA0, 0x06, 0x05});
  ASSERT_EQ(again.size(), with_unknown.size());
  EXPECT_TRUE(std::equal(inner.begin(), inner.end(), again.begin() + 2));
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), again.end() - 3));
}

// 32-bit fields take only values of 32 bits: int32 and enums a signed one (sent sign-extended in
// ten bytes), uint32 and sint32 an unsigned varint of five bytes at most.
TEST(PeerMessages, ThirtyTwoBitValuesOutOfRangeDoNotDecode) {
  auto mouse = [](Bytes field) {  // PeerMouseEvent, arm 10
    Bytes out{0x52, static_cast<std::uint8_t>(field.size())};
    out.insert(out.end(), field.begin(), field.end());
    return out;
  };
  auto audio = [](Bytes field) {  // misc (19) -> audio_format (8)
    Bytes out{0x9A, 0x01, static_cast<std::uint8_t>(field.size() + 2), 0x42,
              static_cast<std::uint8_t>(field.size())};
    out.insert(out.end(), field.begin(), field.end());
    return out;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    bool decodes;
  };
  const Case cases[] = {
      {"int32 -1 in ten bytes",
       mouse(raw({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})), true},
      {"int32 2147483647", mouse(raw({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x07})), true},
      {"int32 2147483648", mouse(raw({0x08, 0x80, 0x80, 0x80, 0x80, 0x08})), false},
      {"int32 -2147483649",
       mouse(raw({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xF7, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})), false},
      {"enum list, packed, 2^32", mouse(raw({0x22, 0x06, 0x01, 0x80, 0x80, 0x80, 0x80, 0x10})),
       false},
      {"enum list, one field, 2^31", mouse(raw({0x20, 0x80, 0x80, 0x80, 0x80, 0x08})), false},
      {"sint32 largest", mouse(raw({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})), true},
      {"sint32 past 32 bits", mouse(raw({0x10, 0x80, 0x80, 0x80, 0x80, 0x10})), false},
      {"uint32 4294967295", audio(raw({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})), true},
      {"uint32 4294967296", audio(raw({0x08, 0x80, 0x80, 0x80, 0x80, 0x10})), false},
      {"uint32 in six bytes", audio(raw({0x08, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00})), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_peer_message(c.bytes).has_value(), c.decodes) << c.name;
  auto kept = parse_peer_message(cases[0].bytes);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->mouse_event().event_code(), -1);
  auto pk = parse_rendezvous_message(raw({0x82, 0x01, 0x06, 0x08, 0x80, 0x80, 0x80, 0x80, 0x08}));
  EXPECT_FALSE(pk) << "an enum of 2^31";
}

// A singular message, or a one-of arm, seen again replaces the earlier one whole: nothing of the
// first survives.
TEST(PeerMessages, AMessageSeenAgainReplacesTheEarlierOne) {
  // misc -> audio_format {sample_rate 48000}, then misc -> audio_format {channels 2}: the same
  // arm twice, at both depths.
  auto twice = raw({0x9A, 0x01, 0x06, 0x42, 0x04, 0x08, 0x80, 0xF7, 0x02,  //
                    0x9A, 0x01, 0x04, 0x42, 0x02, 0x10, 0x02});
  auto arm = parse_peer_message(twice);
  ASSERT_TRUE(arm);
  EXPECT_EQ(arm->misc().audio_format().sample_rate(), 0u);
  EXPECT_EQ(arm->misc().audio_format().channels(), 2u);

  // login_request -> options (a plain message field, 6) twice: {option_1 1} then {option_2 2}.
  auto options =
      parse_peer_message(raw({0x3A, 0x08, 0x32, 0x02, 0x08, 0x01, 0x32, 0x02, 0x10, 0x02}));
  ASSERT_TRUE(options);
  EXPECT_EQ(options->login_request().options().option_1(), 0);
  EXPECT_EQ(options->login_request().options().option_2(), 2);

  // Two arms between the same two: the last one on the wire holds, alone.
  auto arms = parse_peer_message(
      raw({0x9A, 0x01, 0x02, 0x50, 0x01, 0x4A, 0x02, 0x0A, 0x00, 0x9A, 0x01, 0x02, 0x60, 0x01}));
  ASSERT_TRUE(arms);
  EXPECT_EQ(arms->union_case(), PeerMessage::kMisc);
  EXPECT_EQ(arms->misc().kind_case(), pb::MiscMessage::kVideoReceived);
}

// An occurrence that a later one replaces is gone from the message, yet its text still has to be
// UTF-8: the input as a whole does not decode otherwise.
TEST(PeerMessages, ReplacedOccurrencesAreStillCheckedForUtf8) {
  const auto bad = raw({0xFF});
  const auto good = raw({'a'});
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes&)> build;  // from the text of the replaced occurrence
    bool (*peer)(const Bytes&);                // it is a PeerMessage, else a RendezvousMessage
  };
  auto peer = [](const Bytes& b) { return parse_peer_message(b).has_value(); };
  auto rendezvous = [](const Bytes& b) { return parse_rendezvous_message(b).has_value(); };
  const Case cases[] = {
      // key_event: the Seq arm (6), then the Chr arm (4) of the same one-of.
      {"a one-of arm",
       [](const Bytes& t) {
         return field({0x7A}, join({field({0x32}, t), raw({0x20, 0x61})}));
       },
       peer},
      // login_request (arm 7) {text_1}, then another login_request.
      {"a top-level arm",
       [](const Bytes& t) {
         return join({field({0x3A}, field({0x0A}, t)), raw({0x3A, 0x00})});
       },
       peer},
      // login_request -> credentials (12) {name}, then credentials again.
      {"a nested singular message",
       [](const Bytes& t) {
         return field({0x3A}, join({field({0x62}, field({0x0A}, t)), raw({0x62, 0x00})}));
       },
       peer},
      // register_id (6) {id}, then register_id again.
      {"a rendezvous arm",
       [](const Bytes& t) {
         return join({field({0x32}, field({0x0A}, t)), raw({0x32, 0x00})});
       },
       rendezvous},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.peer(c.build(good))) << c.name;
    EXPECT_FALSE(c.peer(c.build(bad))) << c.name;
  }
  auto kept = parse_peer_message(cases[0].build(good));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->key_event().key_case(), pb::PeerKeyEvent::kChr);

  // Bytes are not text: public_key (arm 4) {asymmetric_value 0xFF}, then another public_key.
  EXPECT_TRUE(parse_peer_message(join({field({0x22}, field({0x0A}, bad)), raw({0x22, 0x00})})));
}

// A group (wire types 3 and 4) is skipped field by field up to the next group end, whatever its
// number, and nothing of it is kept or written back.
TEST(PeerMessages, GroupsAreSkippedAndNotWrittenBack) {
  const auto misc = raw({0x9A, 0x01, 0x02, 0x50, 0x01});  // misc {refresh_video true}
  struct Case {
    const char* name;
    Bytes input;
    Bytes written;  // what the decoded message encodes to
  };
  const Case cases[] = {
      // Field 50 starts, a varint and a length-delimited value inside, field 51 ends it.
      {"a group of an unknown number",
       join({raw({0x93, 0x03, 0x08, 0x05, 0x12, 0x01, 0x00, 0x9C, 0x03}), misc}), misc},
      {"a group at a known field number (video_frame, 6)",
       join({misc, raw({0x33, 0x08, 0x01, 0x34})}), misc},
      {"a group inside a group", join({raw({0x0B, 0x13, 0x18, 0x01, 0x14, 0x0C}), misc}), misc},
      {"a group inside a nested message",
       raw({0x9A, 0x01, 0x06, 0x0B, 0x08, 0x01, 0x0C, 0x50, 0x01}), misc},
      {"a group and nothing else", raw({0x0B, 0x0C}), {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_peer_message(c.input);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(encoded(*parsed), c.written) << c.name;
  }

  const Bytes broken[] = {
      raw({0x0C}),                    // a group end without its start
      raw({0x0B, 0x08, 0x01}),        // a group that does not end
      raw({0x0B, 0x0F, 0x00, 0x0C}),  // wire type 7 inside a group
      raw({0x0B, 0x00, 0x0C}),        // field number 0 inside a group
  };
  for (const auto& bytes : broken) EXPECT_FALSE(parse_peer_message(bytes)) << bytes.size();
}

// Unknown fields are written back after the known ones, grouped by field number; within one number
// first the fixed32 values, then the fixed64 ones, the varints and the length-delimited ones, each
// kind in the order it arrived.
TEST(PeerMessages, UnknownFieldsAreWrittenBackGroupedByFieldNumber) {
  // Field 40 (tags C0 02 varint, C1 02 fixed64, C2 02 length-delimited, C5 02 fixed32) and field 41
  // (CD 02 fixed32), arriving mixed, around the misc arm.
  const auto varint_a = raw({0xC0, 0x02, 0x01});
  const auto varint_b = raw({0xC0, 0x02, 0x02});
  const auto text = raw({0xC2, 0x02, 0x01, 'x'});
  const auto fixed32 = raw({0xC5, 0x02, 1, 2, 3, 4});
  const auto fixed64 = raw({0xC1, 0x02, 1, 2, 3, 4, 5, 6, 7, 8});
  const auto other = raw({0xCD, 0x02, 9, 9, 9, 9});
  const auto misc = raw({0x9A, 0x01, 0x02, 0x50, 0x01});
  auto arrived = join({varint_a, other, text, misc, fixed32, varint_b, fixed64});
  auto grouped = join({misc, fixed32, fixed64, varint_a, varint_b, text, other});

  struct Case {
    const char* name;
    Bytes input;
    Bytes written;
  };
  // The same inside misc, around its refresh_video arm (10).
  auto nested = [](const Bytes& body) { return field({0x9A, 0x01}, body); };
  auto nested_arrived =
      join({varint_a, other, text, raw({0x50, 0x01}), fixed32, varint_b, fixed64});
  auto nested_grouped =
      join({raw({0x50, 0x01}), fixed32, fixed64, varint_a, varint_b, text, other});
  // A known field number with an unexpected wire type is one of the unknown fields of its number:
  // refresh_video (10) as fixed32 (55) and as length-delimited (52) after field 11's varint (58).
  auto known_number = raw({0x52, 0x01, 0x00, 0x58, 0x01, 0x55, 1, 2, 3, 4});
  auto known_number_grouped = raw({0x55, 1, 2, 3, 4, 0x52, 0x01, 0x00, 0x58, 0x01});
  const Case cases[] = {
      {"top level", arrived, grouped},
      {"nested", nested(nested_arrived), nested(nested_grouped)},
      {"known numbers with other wire types", nested(known_number), nested(known_number_grouped)},
      {"already grouped", grouped, grouped},
  };
  for (const auto& c : cases) {
    auto parsed = parse_peer_message(c.input);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(encoded(*parsed), c.written) << c.name;
    auto again = parse_peer_message(c.written);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(encoded(*again), c.written) << c.name;
  }
}

// FileAction's arm 5 is a peer's remove-dir request: id, path and the recursive flag (a bool),
// not arm 10's message with a text as field 3.
TEST(PeerMessages, FileActionArmFiveIsARemoveDirRequest) {
  // As a peer built from the public message schema encodes {id 7, path "/tmp/old", recursive}.
  auto wire = raw({0x8A, 0x01, 0x10, 0x2A, 0x0E, 0x08, 0x07, 0x12, 0x08, '/', 't', 'm', 'p', '/',
                   'o', 'l', 'd', 0x18, 0x01});
  auto parsed = parse_peer_message(wire);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->file_action().action_case(), pb::FileAction::kItem5);
  const auto& remove = parsed->file_action().item_5();
  EXPECT_EQ(remove.id(), 7);
  EXPECT_EQ(remove.path(), "/tmp/old");
  EXPECT_TRUE(remove.recursive());
  EXPECT_EQ(encoded(*parsed), wire);  // nothing was left as an unknown field

  // Arm 10 keeps a text as its field 3: a varint there is an unknown field.
  auto renamed =
      parse_peer_message(raw({0x8A, 0x01, 0x07, 0x52, 0x05, 0x08, 0x07, 0x1A, 0x01, 'n'}));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->file_action().item_10().text_3(), "n");
  auto odd = raw({0x8A, 0x01, 0x04, 0x52, 0x02, 0x18, 0x01});
  auto kept = parse_peer_message(odd);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->file_action().item_10().text_3().empty());
  EXPECT_EQ(encoded(*kept), odd);
}

TEST(PeerMessages, CodecPreferenceIsReadFromFieldFour) {
  // option (misc arm 7) -> codec_preference (10) -> prefer (4) = H264.
  auto parsed = parse_peer_message(raw({0x9A, 0x01, 0x06, 0x3A, 0x04, 0x52, 0x02, 0x20, 0x02}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->misc().option().codec_preference().prefer(), pb::CodecPreference::H264);
}

}  // namespace
}  // namespace tessery::rustdesk
