// Rendering of stored message content: content blocks, plain text with its links, and
// sender names. Everything is React text; every link is handed to the opener and never
// navigates the page, and every label shows where its link leads.
import { externalLinkProps, linkHostHint, linkLabel, linkifyText, senderMailtoHref } from "./links.js";
import { withoutInvisibleControls as shown } from "./helpers.js";

export { externalLinkProps, linkHostHint, linkLabel, linkifyText, senderMailtoHref, unflattenQuotedText } from "./links.js";

export function TextWithLinks({ text, opener }) {
  return linkifyText(text).map((s, i) =>
    s.href ? (
      <a key={i} className="briefing-link" title={s.label !== s.text ? shown(s.text) : undefined} {...externalLinkProps(s.href, opener)}>
        {shown(s.label)}
      </a>
    ) : (
      <span key={i}>{shown(s.text)}</span>
    ),
  );
}

export function InlineNodesView({ nodes, opener }) {
  return (nodes ?? []).map((node, i) => {
    if (node.kind === "text") return <TextWithLinks key={i} text={node.text} opener={opener} />;
    if (node.kind === "link") {
      const hint = linkHostHint(node.text, node.href);
      return (
        <span key={i}>
          <a className="briefing-link" title={shown(node.href)} {...externalLinkProps(node.href, opener)}>
            {shown(linkLabel(node.text, node.href))}
          </a>
          {hint ? <span className="briefing-link-hint"> ({shown(hint)})</span> : null}
        </span>
      );
    }
    if (node.kind === "emphasis") {
      const inner = <InlineNodesView nodes={node.children} opener={opener} />;
      return node.strong ? <strong key={i}>{inner}</strong> : <em key={i}>{inner}</em>;
    }
    return null;
  });
}

export function groupListItems(blocks) {
  const out = [];
  for (const block of blocks ?? []) {
    const prev = out[out.length - 1];
    if (block.kind === "listItem") {
      if (prev?.kind === "listGroup" && prev.ordered === block.ordered) prev.items.push(block);
      else out.push({ kind: "listGroup", ordered: block.ordered, items: [block] });
    } else {
      out.push(block);
    }
  }
  return out;
}

const HEADING_TAGS = { 1: "h3", 2: "h4", 3: "h5" };

export function renderBlock(block, key, opener) {
  switch (block.kind) {
    case "listGroup": {
      const List = block.ordered ? "ol" : "ul";
      return (
        <List key={key} className="briefing-blocks-list">
          {block.items.map((item, i) => (
            <li key={i} style={{ paddingLeft: `${16 * item.depth}px` }}>
              <span aria-hidden="true" className="briefing-list-marker">
                {block.ordered ? `${i + 1}.` : "\u2022"}{" "}
              </span>
              <InlineNodesView nodes={item.children} opener={opener} />
            </li>
          ))}
        </List>
      );
    }
    case "rule":
      return <hr key={key} className="briefing-rule" />;
    case "heading": {
      const Tag = HEADING_TAGS[block.level] ?? "h5";
      return (
        <Tag key={key} className={`briefing-heading briefing-heading-${block.level}`}>
          <InlineNodesView nodes={block.children} opener={opener} />
        </Tag>
      );
    }
    case "quote":
      return (
        <p key={key} className="briefing-quote">
          <InlineNodesView nodes={block.children} opener={opener} />
        </p>
      );
    case "row":
      return (
        <p key={key} className="briefing-row">
          {block.cells.map((cell, i) => (
            <span key={i} className="briefing-cell">
              <InlineNodesView nodes={cell} opener={opener} />
            </span>
          ))}
        </p>
      );
    case "paragraph":
      return (
        <p key={key} className="briefing-paragraph">
          <InlineNodesView nodes={block.children} opener={opener} />
        </p>
      );
    default:
      return null;
  }
}

export function BlocksView({ blocks, opener }) {
  return <div className="briefing-blocks">{groupListItems(blocks).map((b, i) => renderBlock(b, i, opener))}</div>;
}

export function SenderName({ name, address, opener }) {
  const href = senderMailtoHref(address);
  if (!href) return <span className="private">{name}</span>;
  return (
    <a className="briefing-link private" {...externalLinkProps(href, opener)}>
      {name}
    </a>
  );
}
