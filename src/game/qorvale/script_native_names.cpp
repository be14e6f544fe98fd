// Names of the natives the game binds into the script root, per namespace, in registration order.
#include "game/qorvale/script_native_names.h"

namespace NZyrEngine
{
namespace
{
// Scripts reach a native by its exact spelling, so the mixed styles have to stay:
// setmousesensitivity runs together while set_master_volume has underscores. Order counts too. A
// name's place here, from 0, plus the start in its kNativeNamespaces row gives its overall place:
// db is 7 and setinputoverride, the last, is 96. Adding a name means raising the row's count of 97
// and moving the start of each later row, since neither is computed from the array. A body's name
// may differ: can_invite is served by GeneralFalseWithoutUserNative.
constexpr const char* kGeneralNames[] = {
    "calculatesymbol", "symbolkey", "symbolname", "locale", "languages", "runningtime", "dblocal", "db",
    "fileexists", "deletefile", "openurl", "viewportready", "setviewportparms", "viewportfade", "setviewportfade",
    "setallviewportfade", "setuifromnativesettings", "setuifromnativeusersettings",
    "setdevicesandresolutionfromnative", "monitorhaschanged", "pendingdisplaysettingchanges",
    "pendingdisplaysettinguserchanges", "changesrequirerestart", "applynativesettingsfromui",
    "savenativesettingsfromui", "savenativeusersettingsfromui", "setsettingsdefault", "instantreplaysenabled",
    "setinstantreplaysenabled", "camerashakesenabled", "setcamerashakesenabled", "invertedmousecamera",
    "setinvertedmousecamera", "mousesensitivity", "setmousesensitivity", "invertedcamera", "setinvertedcamera",
    "nocrossplay", "setnocrossplay", "savesettings", "getbindings", "setbindings", "loggedinas", "exitgame",
    "playerping", "randomint", "randomreal", "randomdisc", "sound2d", "master_volume", "music_volume", "fx_volume",
    "voice_volume", "voice_mode", "set_master_volume", "set_music_volume", "set_fx_volume", "set_voice_volume",
    "set_voice_mode", "next_voice_mode", "beginprofile", "endprofile", "loadoutdb", "fullformdb", "profileloadout",
    "saveprofileloadout", "refresh_loadout", "refreshitempurchasecatalog", "itemunlocked", "canpurchaseitem",
    "purchaseitem", "press_start", "press_back", "build_version", "logout", "logincount", "is_local_party",
    "can_invite", "invite_player", "leave_party", "view_invites_ps4", "view_profilecard_xb1",
    "notify_if_no_overlay", "set_view_profile_for", "primary_localid", "get_profile_data", "setgamenotavailable",
    "setgameavailable", "connection_quality", "user_busy", "offline", "offline_reason", "offline_match",
    "spawned_offline", "spawned_offline_settings", "set_spawned_offline_settings", "setinputoverride",
};
// One name still gets an array, so that its row has the same shape as the others, a pointer and a
// count. FindNetNativeBody finds the bodies of this namespace and of broadcaster by text and gives
// null for any other, so a rename has to be made on both sides.
constexpr const char* kMathNames[] = {
    "blend_2ex",
};
// Places 98 to 112. Three operations, load, loadcompleted and unload, have a _sym twin that is a
// native with its own body: load is 100 and load_sym 101. The att names mark their variants with a
// plain ending instead, as in attassetsym and attassetfull.
constexpr const char* kArchiveNames[] = {
    "loaded", "available", "load", "load_sym", "loadcompleted", "loadcompleted_sym", "unload", "unload_sym",
    "select", "contents", "addtoatt", "attasset", "attassetsym", "attassetfull", "attpath",
};
// Places 113 to 122. load and unload are names in archive as well, so a name alone does not
// identify a native: env's load is 113 and archive's is 100.
constexpr const char* kEnvNames[] = {
    "load", "reload", "import", "reimport", "unload", "execute", "show", "halt", "tojson", "fromjson",
};
// Places 123 to 436. Begin and end names do not pair one to one: beginpopup, beginpopupmodal and
// the three beginpopupcontext names have a single endpopup, and beginpanel and beginrelativepanel
// a single endpanel. A closing underscore makes a different native, so pushstylecolor_ and
// pushstylecolor are two entries, not a duplicate. begin is the fifteenth name, at 123 + 14 = 137.
constexpr const char* kGuiNames[] = {
    "hidden", "autohide", "setautohide", "showgui", "hidegui", "guihidden", "beginhidegui", "endhidegui",
    "beginvisiblegui", "endvisiblegui", "mouseiscaptured", "keyboardiscaptured", "inputiscaptured", "stackbusy",
    "begin", "end", "beginchild", "endchild", "beginchildframe", "endchildframe", "viewport", "globalviewport",
    "fullscreenviewport", "pushviewport", "popviewport", "clientitemscale", "clientpadleft", "clientpadright",
    "clientpadtop", "clientpadbottom", "clientpoint", "clientsize", "viewportsize", "splitscreenbounds",
    "contentregionmax", "contentregionavail", "windowcontentregionmin", "windowcontentregionmax", "windowwidth",
    "windowheight", "windowcollapsed", "windowpos", "windowsize", "setnextwindowpos", "setnextwindowposcenter",
    "setnextwindowsize", "setnextwindowcontentsize", "setnextwindowcontentwidth", "setnextwindowcollapsed",
    "setnextwindowfocus", "setwindowpos", "setwindowsize", "setwindowcollapsed", "setwindowfocus", "bringtofront",
    "sendtoback", "setnamedwindowpos", "setnamedwindowsize", "setnamedwindowcollapsed", "setnamedwindowfocus",
    "scrollx", "scrolly", "scrollmaxx", "scrollmaxy", "setscrollx", "setscrolly", "setscrollhere",
    "setscrollfromposy", "setkeyboardfocushere", "itemwidth", "pushitemwidth", "popitemwidth",
    "pushallowkeyboardfocus", "popallowkeyboardfocus", "pushstylecolor_", "pushstylecolor", "popstylecolor",
    "stylecolor_", "stylecolor", "color4v", "colorim", "multiplyalpha", "multiplybgr", "pushstylevar_",
    "pushstylevar", "popstylevar", "pushtextwrappos", "poptextwrappos", "pushbuttonrepeat", "popbuttonrepeat",
    "pushfont", "popfont", "setcurrentfont", "settooltip", "settooltipifhovered", "begintooltip", "endtooltip",
    "openpopup", "beginpopup", "beginpopupmodal", "beginpopupcontextitem", "beginpopupcontextwindow",
    "beginpopupcontextvoid", "endpopup", "closecurrentpopup", "beginmainmenubar", "endmainmenubar", "beginmenubar",
    "endmenubar", "beginmenu", "endmenu", "menuitem", "begingroup", "endgroup", "separator", "sameline", "newline",
    "spacing", "dummy", "indent", "unindent", "columns", "nextcolumn", "columnindex", "columnoffset",
    "setcolumnoffset", "columnwidth", "columnscount", "cursorstartpos", "cursorpos", "setcursorpos",
    "offsetcursorpos", "centertexty", "centeritemy", "cursorscreenpos", "setcursorscreenpos",
    "offsetcursorscreenpos", "alignfirsttextheighttowidgets", "textlineheight", "itemslineheight",
    "textlineheightwithspacing", "itemslineheightwithspacing", "framepadding", "itemspacing", "iteminnerspacing",
    "addimage", "image", "centeredimage", "rotatedimage", "arcimage", "imagebutton", "imageonbutton",
    "centeredsheetimage", "pushid", "pushid_", "popid", "pushtextshadow", "poptextshadow", "text", "textwrapped",
    "textunformatted", "labeltext", "bullet", "bullettext", "button", "smallbutton", "invisiblebutton",
    "collapsingheader", "sliderreal", "sliderangle", "sliderint", "vsliderreal", "vsliderint", "checkbox",
    "radiobutton", "dragreal", "dragint", "inputtext", "inputtextmultiline", "inputreal", "inputint", "combo",
    "listbox", "colorbutton", "setcoloreditmode", "coloredit", "treenode", "treepop", "setnexttreenodeopen",
    "selectable", "localtoscreen", "screentolocal", "ishovered", "ishoveredrect", "isactive", "isvisible",
    "isanyactive", "isanyhovered", "itemrectmin", "itemrectmax", "itemrectsize", "windowishovered",
    "windowisfocused", "rootwindowfocused", "rootwindoworanychildfocused", "displayvisiblemin", "isrectvisible",
    "isposhoveringanywindow", "ismousedown", "ismousereleased", "ismouseclicked", "ismousedoubleclicked",
    "ismousedragging", "ismousehoveringrect", "ismousehoveringwindow", "ismousehoveringanywindow", "keydigital",
    "iskeypressed", "ctrlkeydigital", "shiftkeydigital", "altkeydigital", "mousepos",
    "mouseposonopeningcurrentpopup", "mousedragdelta", "resetmousedragdelta", "mousewheeldelta",
    "mouseanalogdelta", "time", "framecount", "calcitemrectclosestpoint", "calctextsize", "calctextsize_",
    "setcursortohcenteredtext", "setcursortorightjustifiedtext", "cursorexists", "cursorenabled",
    "setcursorenabled", "setoverridecursorenabled", "sethiddencursorexclusive", "begincursorbalancedoverride",
    "endcursorbalancedoverride", "cursorbalancedoverride", "autodemonenabled", "setautodemonenabled",
    "demonenabled", "setdemonenabled", "demonpos", "setdemonpos", "demonbuttondown0", "setdemonbuttondown0",
    "demonbuttondown1", "setdemonbuttondown1", "demonwheeldelta", "setdemonwheeldelta", "rectangle", "triangle",
    "circle", "convexpoly", "line", "polyline", "frame", "fullscreenpanel", "beginsubcanvas", "endsubcanvas",
    "begincanvas", "endcanvas", "beginpanel", "beginrelativepanel", "endpanel", "pushrenderscale",
    "pushrenderrotate", "pushrenderoriginoffset", "poprenderscale", "poprenderrotate", "poprenderoriginoffset",
    "popupchoice", "input_navigate", "input_mask", "input_ok", "input_cancel", "input_view", "input_start",
    "input_ok_held", "input_cancel_held", "input_menu_navigate_up", "input_menu_navigate_down",
    "input_menu_navigate_left", "input_menu_navigate_right", "input_menu_navigate_tab_left",
    "input_menu_navigate_tab_right", "leftanalog", "rightanalog", "upanalog", "downanalog", "analog",
    "r_leftanalog", "r_rightanalog", "r_upanalog", "r_downanalog", "r_analog", "leftstickpressed",
    "rightstickpressed", "leftstickheld", "rightstickheld", "lefttrigger", "righttrigger", "input_action1",
    "input_action2", "input_style", "waitingforkeyboard", "beginwaitingforkeyboard", "endwaitingforkeyboard",
    "waitingforkeyboardstatus", "draw_seq_cache",
};
// Places 437 to 479. Some bot actions have a plain name beside a begin and end pair, as bot_shield
// has bot_shieldbegin and bot_shieldend; lob and toss throws have a begin each but one
// bot_throwend. find_player is here at 447 and again in entity.
constexpr const char* kServerNames[] = {
    "restart", "timescale", "settimescale", "senddisasterbegin", "settiltparameters", "settrsanim_rise",
    "settrsanim_shake", "settrsanim_spin", "setgravityoff", "setglobactive", "find_player", "find_bots",
    "player_bool", "player_int", "player_real", "player_symbol", "bot_grab", "bot_usepower", "bot_shield",
    "bot_jump", "bot_fire", "bot_charge", "bot_throwlob", "bot_throwtoss", "bot_shieldbegin", "bot_shieldend",
    "bot_chargebegin", "bot_chargeend", "bot_firebegin", "bot_fireend", "bot_throwlobbegin", "bot_throwtossbegin",
    "bot_throwend", "bot_struggle", "bot_pointvisible", "bot_entityvisible", "bot_findtarget", "bot_nearestthreat",
    "bot_aim", "bot_nav", "time_since_disconnect", "record_disconnection", "modify_awards",
};
// Places 480 to 518. The form_ names run unbroken from form_core at 486 to form_broadcast_events
// at 507. This find_player stands at 480 + 30 = 510, apart from the one in server.
constexpr const char* kEntityNames[] = {
    "environment_id", "load_level", "load_model", "destroy", "ready", "unloaded", "form_core", "form_floating",
    "form_tumbler", "form_tumblerpost", "form_scripts", "form_fx", "form_previewfx", "form_event", "form_setparm",
    "form_mapparm", "form_setactive", "form_setvisible", "form_has_contact", "form_contact_pressure", "form_frame",
    "form_nav_frame", "form_contact_plane", "form_modify_physics", "form_nav_action", "form_anim",
    "form_smart_tags", "form_broadcast_events", "configure_smart_tags", "find_platform", "find_player", "find_all",
    "player_power", "lab_startediting", "lab_setformcount", "lab_formgoal", "awards_fxevent", "credits_camera",
    "setglobaleffects",
};
// Places 519 to 574, with the viewer_ names from 550 on. Their setters are spelt two ways:
// viewer_setreversed and viewer_setplaybackspeed lack the underscore after set that
// viewer_set_camera_mode and the rest have.
constexpr const char* kLobbyNames[] = {
    "insession", "primary_user_slot", "isdummy", "add_dummy", "smite", "invite_players", "setready",
    "lockentrants", "can_view_profile", "set_lobby_view_profile_for", "login_index", "login_index_to_slot",
    "playermuted", "setplayermuted", "toggleplayermuted", "xb1_profile_card", "peerisowner", "peertoslot",
    "slotavailable", "entrantpeer", "hostpeer", "entrantvalid", "entrantinvalid", "entrantslot", "setentrantslot",
    "entrantslimit", "entrantdisplayname", "ispartymember", "ispartyleader", "entrantpartyid",
    "private_settings_change", "viewer_available", "viewer_select_clip", "viewer_set_focused_player",
    "viewer_playing", "viewer_reversed", "viewer_playbackspeed", "viewer_play", "viewer_pause",
    "viewer_setreversed", "viewer_setplaybackspeed", "viewer_scrub_to", "viewer_camera_mode",
    "viewer_set_camera_mode", "viewer_smarttags_enabled", "viewer_fx_enabled", "viewer_input_enabled",
    "viewer_rawframes_enabled", "viewer_performance_enabled", "viewer_paths_mode", "viewer_set_smarttags_enabled",
    "viewer_set_fx_enabled", "viewer_set_input_enabled", "viewer_set_rawframes_enabled",
    "viewer_set_performance_enabled", "viewer_set_paths_mode",
};
// Places 575 to 579, looked up by FindNetNativeBody like the math name. Messages that arrive take
// another way: CQorScriptMessageListener appends them to the script array global|broadcaster|q_.
constexpr const char* kBroadcasterNames[] = {
    "send_reliable", "send_update", "send_tcp", "login_service", "matchmaker",
};
// Places 580 to 590. As this is the last block, a name added at its end changes its own count and
// the total, with no later start to move.
constexpr const char* kSyntheticNames[] = {
    "user_status", "login", "find_lobby", "ready_up", "disconnect_host", "leave_lobby", "recover_error",
    "set_latency_send", "set_latency_recv", "set_packetloss_send", "set_packetloss_recv",
};
} // namespace

// Each row holds a namespace, its array, the number of names in it and the sum of the counts
// before it: archive starts at 97 + 1 = 98, env at 98 + 15 = 113, and the total is 580 + 11 = 591.
// The numbers are typed by hand. A count above the array's length would send a loop over the names
// past its end, and one below it would leave out the last names. Moving a row changes the starts
// of the rows it passes. More rows than kNativeNamespaceCount do not compile.
const SNativeNamespace kNativeNamespaces[kNativeNamespaceCount] = {
    {"general", kGeneralNames, 97, 0},
    {"math", kMathNames, 1, 97},
    {"archive", kArchiveNames, 15, 98},
    {"env", kEnvNames, 10, 113},
    {"gui", kGuiNames, 314, 123},
    {"server", kServerNames, 43, 437},
    {"entity", kEntityNames, 39, 480},
    {"lobby", kLobbyNames, 56, 519},
    {"broadcaster", kBroadcasterNames, 5, 575},
    {"synthetic", kSyntheticNames, 11, 580},
};
} // namespace NZyrEngine
