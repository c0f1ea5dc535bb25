# Makes the built site in docs/ read offline on any machine: every script
# and stylesheet a page loads is a file of the site. pkgdown 2.0's pages load
# Font Awesome, the table of contents, the search and the copy buttons from
# CDNs, and MathJax from the building machine's disk; here the icons come
# from the fontawesome package's copy, tools/site/site.js does the rest,
# and each formula is turned into MathML by pandoc, which browsers render
# without a script. Sourced by tools/site.R once the site is built.
local({
  # pkgdown 2.1 and later copy every asset into the site themselves, and
  # write formulas as MathML
  if (utils::packageVersion("pkgdown") >= "2.1.0") return(invisible())
  pages <- list.files("docs", pattern = "[.]html$", recursive = TRUE, full.names = TRUE)

  # the icons, and the site's own script and search index
  icons <- system.file("fontawesome", package = "fontawesome")
  if (!nzchar(icons)) stop("the fontawesome package is needed for the site's icons", call. = FALSE)
  dir.create("docs/deps/font-awesome", recursive = TRUE, showWarnings = FALSE)
  file.copy(file.path(icons, c("css", "webfonts")), "docs/deps/font-awesome", recursive = TRUE)
  file.copy("tools/site/site.js", "docs/site.js", overwrite = TRUE)
  unlink("docs/pkgdown.js")
  index <- paste(readLines("docs/search.json", warn = FALSE, encoding = "UTF-8"), collapse = "\n")
  writeLines(c("window.gavrelSearchIndex = ", index, ";"), "docs/search-index.js", useBytes = TRUE)

  # every formula of every page, in the order met: TeX inline as \( \), and
  # on its own line as \[ \] or $$ $$, outside code, scripts and styles
  protected <- "(?s)<(pre|code|script|style)\\b.*?</\\1>"
  formula <- "(?s)\\\\\\((.+?)\\\\\\)|\\\\\\[(.+?)\\\\\\]|\\$\\$(.+?)\\$\\$"
  unescape <- function(x) {
    x <- gsub("&lt;", "<", x, fixed = TRUE)
    x <- gsub("&gt;", ">", x, fixed = TRUE)
    gsub("&amp;", "&", x, fixed = TRUE)
  }
  # the parts of a page's text outside protected elements, and those elements
  pieces <- function(text) {
    kept <- gregexpr(protected, text, perl = TRUE)[[1]]
    if (kept[1] == -1) return(list(open = text, kept = character()))
    list(open = regmatches(text, list(kept), invert = TRUE)[[1]],
         kept = regmatches(text, list(kept))[[1]])
  }
  texts <- lapply(pages, function(p) {
    paste(readLines(p, warn = FALSE, encoding = "UTF-8"), collapse = "\n")
  })
  found <- list()
  for (text in texts) {
    for (part in pieces(text)$open) {
      m <- regmatches(part, gregexpr(formula, part, perl = TRUE))[[1]]
      found <- c(found, as.list(m))
    }
  }
  formulas <- unique(unlist(found))
  mathml <- character()
  if (length(formulas)) {
    display <- !startsWith(formulas, "\\(")
    tex <- unescape(trimws(substring(formulas, 3, nchar(formulas) - 2)))
    source <- tempfile(fileext = ".md")
    writeLines(paste0(ifelse(display, "$$", "$"), tex, ifelse(display, "$$", "$"),
                      collapse = "\n\n"), source, useBytes = TRUE)
    converted <- system2("pandoc", c("-f", "markdown", "-t", "html", "--mathml", shQuote(source)),
                         stdout = TRUE)
    mathml <- regmatches(paste(converted, collapse = "\n"),
                         gregexpr("(?s)<math\\b.*?</math>", paste(converted, collapse = "\n"),
                                  perl = TRUE))[[1]]
    if (length(mathml) != length(formulas)) {
      stop("pandoc gave ", length(mathml), " formulas for ", length(formulas), call. = FALSE)
    }
    names(mathml) <- formulas
  }

  cdn <- "https?:|file:|//"
  for (i in seq_along(pages)) {
    text <- texts[[i]]
    depth <- lengths(regmatches(pages[i], gregexpr("/", pages[i]))) - 1L
    up <- strrep("../", depth)
    # what pkgdown loads from outside the site, and the IE 8 shim
    text <- gsub(sprintf("<script src=\"(%s)[^\"]*\"[^>]*></script>", cdn), "", text, perl = TRUE)
    text <- gsub(sprintf("<link rel=\"stylesheet\" href=\"(%s)[^\"]*\"[^>]*>", cdn), "", text,
                 perl = TRUE)
    text <- gsub("(?s)<!--\\[if lt IE 9\\]>.*?<!\\[endif\\]-->", "", text, perl = TRUE)
    text <- gsub("<!-- (mathjax|bootstrap-toc|headroom.js|clipboard.js|search|Font Awesome icons) -->",
                 "", text)
    text <- sub(sprintf("<script src=\"%spkgdown.js\"></script>", up), paste0(
      sprintf("<link href=\"%sdeps/font-awesome/css/all.min.css\" rel=\"stylesheet\">", up),
      sprintf("<link href=\"%sdeps/font-awesome/css/v4-shims.min.css\" rel=\"stylesheet\">", up),
      sprintf("<script src=\"%ssite.js\"></script>", up)), text, fixed = TRUE)
    # each formula as MathML, outside code
    parts <- pieces(text)
    open <- vapply(parts$open, function(part) {
      at <- gregexpr(formula, part, perl = TRUE)
      m <- regmatches(part, at)[[1]]
      if (length(m)) regmatches(part, at) <- list(unname(mathml[m]))
      part
    }, "", USE.NAMES = FALSE)
    whole <- open[1]
    for (k in seq_along(parts$kept)) whole <- paste0(whole, parts$kept[k], open[k + 1])
    writeLines(whole, pages[i], useBytes = TRUE)
  }
  cat(sprintf("The site reads offline: %d formulas in MathML, every asset a file of it.\n",
              length(formulas)))
})
