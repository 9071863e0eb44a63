// Keyword tables of the script scanners: text, length, token id. Token ids are
// shared by all tables; in the two file tables they are bits (2 HTML,
// 4 script, 8 XML, 16 SVG, 32 XSL, 64 XHTML, 256 HTA) that the text-file
// check ORs together.
#include "sapscan_tables.h"

// The length is sizeof minus the terminator, so "CAR\0" "2.00" keeps all 8 bytes. The uint8_t
// field limits a keyword to 255 bytes.
#define K(text, id) {text, uint8_t(sizeof(text) - 1), int16_t(id)}

extern "C" {

// Several spellings can share one id, as the blank and NUL forms of each CAR version do with id 1.
const bt_keyword_entry utf8_file_type_tags[] = {
    K("CAR 2.00", 1), K("CAR\0" "2.00", 1), K("CAR 2.01", 1), K("CAR\0" "2.01", 1),
    K("P\x02\0", 2),  K("iTut", 3),         K("\xEF\xBB\xBF", 4), K("\xFF\xFE", 5),
    K("\xFE\xFF", 6),
};

// All six spellings carry id 7, so the PDF scanner treats each one the same. They differ only in
// which characters are written as # escapes and in the case of the hex digits.
const bt_keyword_entry utf8_pdf_js_tags[] = {
    K("/JS", 7), K("/#4aS", 7), K("/#4AS", 7), K("/J#53", 7), K("/#4a#53", 7), K("/#4A#53", 7),
};

// The opening parenthesis is part of both keywords.
const bt_keyword_entry utf8_css_tags[] = {K("url(", 41), K("expression(", 42)};

const bt_keyword_entry utf8_uri_scheme_tags[] = {
    K("data:", 19), K("http://", 20), K("https://", 20), K("javascript:", 21), K("vbscript:", 22),
};

// utf-16 and utf-16le share id 24, while utf-16be has 25.
const bt_keyword_entry utf8_uri_charset_tags[] = {
    K("utf-8", 23), K("utf-16", 24), K("utf-16le", 24), K("utf-16be", 25),
};

// Both entries share id 128.
const bt_keyword_entry utf8_vbs_tags[] = {K("sub", 128), K("if", 128)};

// "<%--" (37) and "<%" (5) share a prefix but carry different ids.
const bt_keyword_entry utf8_asp_tags[] = {K("<%", 5), K("<%--", 37), K("<?php", 6)};

// Names without the leading '<'. Ids 1 to 4 equal those of "<script", "<applet", "<object" and
// "<embed" in utf8_html_script_tags, and "%" and "?php" get 38 and 39.
const bt_keyword_entry utf8_html_xsl_script_tags[] = {
    K("script", 1), K("applet", 2), K("object", 3), K("embed", 4), K("%", 38), K("?php", 39),
};

// Each closing tag reuses the id of its opening tag in utf8_html_script_tags (iframe 16, noframes
// 32, noscript 33, script 1, style 30, textarea 31, title 29), and "<!--" keeps 12.
const bt_keyword_entry utf8_html_pcdata_end_tags[] = {
    K("</iframe", 16), K("</noframes", 32), K("</noscript", 33), K("</script", 1),
    K("</style", 30),  K("</textarea", 31), K("</title", 29),    K("<!--", 12),
};

// Most attributes share id 18. content (35), name (28), srcdoc (17), style (40) and charset (36)
// each get their own id.
const bt_keyword_entry utf8_html_attr_tags[] = {
    K("action", 18),   K("background", 18), K("cite", 18),    K("classid", 18), K("codebase", 18),
    K("data", 18),     K("dynsrc", 18),     K("formaction", 18), K("href", 18), K("icon", 18),
    K("longdesc", 18), K("lowsrc", 18),     K("manifest", 18), K("profile", 18), K("poster", 18),
    K("src", 18),      K("usemap", 18),     K("content", 35), K("name", 28),    K("srcdoc", 17),
    K("style", 40),    K("charset", 36),
};

// Ids 50 to 54, one per block opener.
const bt_keyword_entry utf8_swift_tags[] = {
    K("{1:", 50), K("{2:", 51), K("{3:", 52), K("{4:", 53), K("{5:", 54),
};

// Ids 55 to 63, one per tag. ":25:" and ":25A:" are separate entries with ids 56 and 57.
const bt_keyword_entry utf8_swift_mt940_tags[] = {
    K(":20:", 55),  K(":25:", 56),  K(":25A:", 57), K(":28C:", 58), K(":60A:", 59),
    K(":60F:", 60), K(":62A:", 61), K(":62F:", 62), K(":86:", 63),
};

// Ids are the file bits, ORed together by the text-file check. Every plain HTML tag gives 2, while
// "<script" gives 6, which is HTML (2) plus script (4). A file holding "<html" and "<svg" yields 2
// | 16 = 18.
const bt_keyword_entry utf8_html_file_tags[] = {
    K("<a href", 2), K("<body", 2),  K("<head", 2),  K("<html", 2), K("<img", 2),
    K("<pre", 2),    K("<table", 2), K("<title", 2), K("<script", 6), K("<?xml", 8),
    K("<svg", 16),   K("<xsl:stylesheet", 32), K("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML", 64),
    K("<HTA:APPLICATION", 256),
};

// Four comment openings share id 12. The closing iframe, noframes and noscript tags get 43 to 45
// here, unlike utf8_html_pcdata_end_tags, where the closers reuse the opening ids.
const bt_keyword_entry utf8_html_script_tags[] = {
    K("<script", 1),   K("<applet", 2),         K("<object", 3),        K("<embed", 4),
    K("<?xml-stylesheet", 11), K("<!--", 12),   K("<!--!>", 12),        K("<!---!>", 12),
    K("<!--[if", 13),  K("<![if", 14),          K("<![endif]-->", 15),  K("<iframe", 16),
    K("<xsl:element", 26), K("<xsl:attribute", 27), K("</xsl:attribute", 47), K("<xsl:value-of", 48),
    K("<xsl:text", 49), K("<noframes", 32),     K("<noscript", 33),     K("<style", 30),
    K("<textarea", 31), K("<title", 29),        K("<meta", 34),         K("</iframe", 43),
    K("</noframes", 44), K("</noscript", 45),
};

// A longer tag list in which every HTML tag, "<script" included, gives only 2. In
// utf8_html_file_tags, by contrast, "<script" also sets the script bit.
const bt_keyword_entry utf8_html_file_leading_tags[] = {
    K("<a", 2),      K("<abbr", 2),   K("<acronym", 2), K("<address", 2), K("<applet", 2),
    K("<area", 2),   K("<b", 2),      K("<base", 2),    K("<bdo", 2),     K("<big", 2),
    K("<blockquote", 2), K("<body", 2), K("<br", 2),    K("<button", 2),  K("<div", 2),
    K("<font", 2),   K("<h1", 2),     K("<head", 2),    K("<html", 2),    K("<iframe", 2),
    K("<img", 2),    K("<meta", 2),   K("<p", 2),       K("<param", 2),   K("<pre", 2),
    K("<script", 2), K("<style", 2),  K("<table", 2),   K("<title", 2),   K("<?xml", 8),
    K("<svg", 16),   K("<xsl:stylesheet", 32), K("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML", 64),
    K("<HTA:APPLICATION", 256),
};

// Every handler name carries id 10, so a match says that some event attribute was found, not which
// one.
const bt_keyword_entry utf8_html_event_tags[] = {
    K("onabort", 10), K("onactivate", 10), K("onafterprint", 10), K("onafterupdate", 10),
    K("onbeforeactivate", 10), K("onbeforecopy", 10), K("onbeforecut", 10), K("onbeforedeactivate", 10),
    K("onbeforeeditfocus", 10), K("onbeforepaste", 10), K("onbeforeprint", 10), K("onbeforeunload", 10),
    K("onbeforeupdate", 10), K("onbegin", 10), K("onblur", 10), K("onbounce", 10),
    K("oncanplay", 10), K("oncanplaythrough", 10), K("oncellchange", 10), K("onchange", 10),
    K("onclick", 10), K("oncontextmenu", 10), K("oncontrolselect", 10), K("oncopy", 10),
    K("oncut", 10), K("ondataavailable", 10), K("ondatasetchanged", 10), K("ondatasetcomplete", 10),
    K("ondblclick", 10), K("ondeactivate", 10), K("ondrag", 10), K("ondragdrop", 10),
    K("ondragend", 10), K("ondragenter", 10), K("ondragleave", 10), K("ondragover", 10),
    K("ondragstart", 10), K("ondrop", 10), K("ondurationchange", 10), K("onemptied", 10),
    K("onend", 10), K("onended", 10), K("onerror", 10), K("onerrorupdate", 10),
    K("onfilterchange", 10), K("onfinish", 10), K("onfocus", 10), K("onfocusin", 10),
    K("onfocusout", 10), K("onhashchange", 10), K("onhelp", 10), K("oninput", 10),
    K("oninvalid", 10), K("onkeydown", 10), K("onkeypress", 10), K("onkeyup", 10),
    K("onlayoutcomplete", 10), K("onload", 10), K("onloadeddata", 10), K("onloadedmetadata", 10),
    K("onloadstart", 10), K("onlosecapture", 10), K("onmediacomplete", 10), K("onmediaerror", 10),
    K("onmessage", 10), K("onmousedown", 10), K("onmouseenter", 10), K("onmouseleave", 10),
    K("onmousemove", 10), K("onmouseout", 10), K("onmouseover", 10), K("onmouseup", 10),
    K("onmousewheel", 10), K("onmove", 10), K("onmoveend", 10), K("onmovestart", 10),
    K("onoffline", 10), K("ononline", 10), K("onopen", 10), K("onoutofsync", 10),
    K("onpagehide", 10), K("onpageshow", 10), K("onpaste", 10), K("onpause", 10),
    K("onplay", 10), K("onplaying", 10), K("onpopstate", 10), K("onprogress", 10),
    K("onpropertychange", 10), K("onratechange", 10), K("onreadystatechange", 10), K("onrepeat", 10),
    K("onreset", 10), K("onresize", 10), K("onresizeend", 10), K("onresizestart", 10),
    K("onresume", 10), K("onreverse", 10), K("onrowsdelete", 10), K("onrowexit", 10),
    K("onrowsinserted", 10), K("onrowenter", 10), K("onscroll", 10), K("onsearch", 10),
    K("onseeked", 10), K("onseeking", 10), K("onselect", 10), K("onselectionchange", 10),
    K("onselectstart", 10), K("onshow", 10), K("onstalled", 10), K("onstart", 10),
    K("onstop", 10), K("onstorage", 10), K("onsubmit", 10), K("onsuspend", 10),
    K("onsyncrestored", 10), K("ontimeupdate", 10), K("ontoggle", 10), K("ontouchcancel", 10),
    K("ontouchend", 10), K("ontouchmove", 10), K("ontouchstart", 10), K("ontrackchange", 10),
    K("onundo", 10), K("onunload", 10), K("onurlflip", 10), K("onvolumechange", 10),
    K("onwaiting", 10), K("onwheel", 10),
};

}  // extern "C"
