// The help articles, in the order the Help tab shows them. searchText holds the subject
// words and the synonyms a user may type, lower case.
import { Bullets, Callout, Code, ExtLink, P, Section, Steps } from "./help-blocks.jsx";

export const HELP_ARTICLES = [
  {
    id: "send-feedback",
    title: "Send Feedback",
    searchText:
      "feedback bug report problem issue idea feature request suggestion contact support complaint tray send message technical information",
    content: (
      <>
        <P>
          Found a problem or have an idea? Click <strong>Send Feedback</strong> at the top of this page, or choose{" "}
          <strong>Send Feedback</strong> in the tray menu. Either way the feedback form opens over the Help tab.
        </P>
        <Bullets
          items={[
            "Pick what kind of feedback it is and write your message.",
            "Adding a contact address is optional. Leave it out and nobody can write back to you.",
            "Including technical information is optional too, and off until you tick it.",
          ]}
        />
        <Section title="What the technical information holds">
          <P>
            The Tovrand version, your operating system, which mail providers your accounts use and which AI provider you
            chose. It never holds your e-mail addresses, message contents, passwords, sign-in tokens or API keys.
          </P>
        </Section>
      </>
    ),
  },
  {
    id: "what-is-tovrand",
    title: "What is Tovrand?",
    searchText:
      "about overview introduction what does it do assistant how it works classify classification ai rules window closed background tray ollama local",
    content: (
      <>
        <P>
          Tovrand is an e-mail assistant that keeps your inbox clear. It watches the accounts you connect, sends each new
          message to the AI model you chose to find out what kind of mail it is, and then applies your rules: archive,
          trash, move, label, mark as read, unsubscribe or reply.
        </P>
        <Section title="What the AI provider sees">
          <P>
            For each new message the sender, recipients, subject and a trimmed copy of the body text go to your AI
            provider, under your own API key. Nothing else from your mailbox is sent.
          </P>
        </Section>
        <Callout>
          Prefer that nothing leaves your computer? Choose a local Ollama model in the AI Model tab and classification
          runs entirely on your machine.
        </Callout>
        <P>
          Closing the window does not stop Tovrand: it keeps working from the tray icon until you quit it there.
        </P>
      </>
    ),
  },
  {
    id: "briefings",
    title: "Briefings",
    searchText:
      "briefing briefings digest summary daily morning midday evening custom schedule needs you still waiting worth knowing handled quietly print pause rename delete tray report",
    content: (
      <>
        <P>
          A briefing is a short digest of what came in: the actions and open items found in your recent mail, shown in
          the Briefings tab and, if you like, in the tray.
        </P>
        <Section title="Creating a briefing">
          <Steps
            items={[
              "Open the Briefings tab.",
              "Start from Morning, Midday, Evening or Custom.",
              "Adjust the name and the time of day, then save. Each briefing gets its own tab in the row of briefing tabs.",
            ]}
          />
        </Section>
        <Section title="What a briefing shows">
          <Bullets
            items={[
              <>
                <strong>Needs you</strong>: messages that ask something of you.
              </>,
              <>
                <strong>Still waiting</strong>: open items from earlier runs that are not resolved yet.
              </>,
              <>
                <strong>Worth knowing</strong>: things to read, nothing to do.
              </>,
              <>
                <strong>Handled quietly</strong>: what your rules already took care of.
              </>,
            ]}
          />
        </Section>
        <P>
          Briefings are generated on schedule, or on demand with the generate button. Earlier runs stay available, and
          each briefing can be printed, paused, renamed or deleted. A scheduled briefing also appears in the tray menu
          with its latest status.
        </P>
      </>
    ),
  },
  {
    id: "start-at-login",
    title: "Start at Login",
    searchText: "start at login startup boot autostart launch automatically sign in computer starts tray hidden",
    content: (
      <>
        <P>
          Tovrand starts when you log in to your computer, hidden in the tray, so it can watch your mail without you
          opening it. This is on by default.
        </P>
        <P>
          To turn it off or on again, open the tray menu and click <strong>Start at Login</strong>; the check mark
          shows the current state.
        </P>
      </>
    ),
  },
  {
    id: "learning-mode",
    title: "Learning Mode & Setup",
    searchText:
      "learning mode live mode setup wizard calibration onboarding preview dry run test go live switch simulate sample",
    content: (
      <>
        <P>
          During setup Tovrand looks at a sample of your inbox and shows what your rules would do with it, so you can
          adjust them before anything happens.
        </P>
        <Section title="Learning mode and live mode">
          <Bullets
            items={[
              "In Learning Mode Tovrand only records its decisions in the Activity log. Nothing in your mailbox changes.",
              "In Live Mode it acts: it archives, moves, labels, trashes and unsubscribes as your rules say.",
            ]}
          />
        </Section>
        <P>
          Every account starts in Learning Mode after setup. Switch an account to Live from the banner at the top of the
          window or from the Accounts tab. Tovrand asks you to confirm, then carries out what it previewed while
          learning.
        </P>
      </>
    ),
  },
  {
    id: "updates",
    title: "Updates",
    searchText: "update updates upgrade new version install download release latest banner tray badge",
    content: (
      <>
        <P>
          Tovrand checks for a new version in the background shortly after it starts and every few hours after that.
          Only releases with a valid signature are offered.
        </P>
        <Bullets
          items={[
            "When an update is available a banner appears at the top of the window.",
            "The tray icon shows a badge and the tray menu gets an item to upgrade.",
            "Installing downloads the update, shows its progress and restarts Tovrand.",
          ]}
        />
      </>
    ),
  },
  {
    id: "privacy",
    title: "Privacy & Your Data",
    searchText:
      "privacy data security personal information gdpr what is sent analytics tracking telemetry credentials passwords keychain stored local ollama",
    content: (
      <>
        <P>
          Your mail goes straight from your computer to your mail provider. Tovrand has no server of its own between
          you and your mailbox.
        </P>
        <Bullets
          items={[
            "Messages are classified by the AI provider you chose, with your own API key. Only the parts of a message needed to classify it are sent.",
            "Usage analytics are anonymous and off until you opt in. They never contain mail, addresses or names.",
            "With a local Ollama model, nothing about your mail leaves your computer.",
            "Account sign-ins, app passwords and your API key are kept in your system's credential store, not in plain files.",
          ]}
        />
      </>
    ),
  },
  {
    id: "adding-accounts",
    title: "Adding Email Accounts",
    searchText:
      "add account connect mailbox gmail google outlook microsoft hotmail live icloud apple app-specific password sign in login provider",
    content: (
      <>
        <P>Tovrand works with Gmail, Outlook.com and iCloud Mail.</P>
        <Section title="Gmail and Outlook">
          <P>
            Click the provider in the Accounts tab. Your browser opens the provider's own sign-in page; after you allow
            access, the account appears in Tovrand. Tovrand never sees your password.
          </P>
        </Section>
        <Section title="iCloud">
          <Steps
            items={[
              <>
                Create an app-specific password on your Apple account page (
                <ExtLink href="https://account.apple.com/account/manage">account.apple.com</ExtLink>, under Sign-In
                and Security).
              </>,
              "In the Accounts tab choose iCloud.",
              "Enter your iCloud e-mail address and the app-specific password, then connect.",
            ]}
          />
          <Callout>Use an app-specific password, not your Apple account password: iCloud Mail refuses the latter.</Callout>
        </Section>
      </>
    ),
  },
  {
    id: "icloud-vs-gmail-speed",
    title: "Why iCloud Mail is Slower Than Gmail",
    searchText: "icloud slow delay speed late imap idle polling gmail faster latency new mail takes long",
    content: (
      <>
        <P>
          Gmail keeps a history of changes that Tovrand asks for every few seconds, so new Gmail messages show up almost
          at once.
        </P>
        <P>
          iCloud Mail speaks IMAP. When the server supports IDLE it tells Tovrand about new mail as it arrives;
          otherwise Tovrand polls, about every 5 seconds. When the connection fails Tovrand waits before retrying, and
          the wait grows after each failure.
        </P>
        <Callout>
          In practice iCloud mail may take a little longer to be handled, especially right after a connection problem.
          Nothing is missed: Tovrand catches up once it is connected again.
        </Callout>
      </>
    ),
  },
  {
    id: "sleep-wake",
    title: "What Happens When Your Computer Sleeps",
    searchText:
      "sleep wake suspend resume hibernate laptop lid closed offline network reconnect reconnecting catch up missed mail",
    content: (
      <>
        <P>
          While your computer sleeps nothing is checked. When it wakes, Tovrand notices, reconnects every account and
          catches up on the mail that arrived meanwhile, for Gmail, Outlook and iCloud alike.
        </P>
        <Bullets
          items={[
            "The account shows Reconnecting while it connects again, then Connected.",
            "If a provider cannot be reached, Tovrand retries with growing pauses, up to five minutes apart.",
            "The same happens when your network drops and comes back.",
          ]}
        />
      </>
    ),
  },
  {
    id: "ai-model",
    title: "AI Model Configuration",
    searchText:
      "ai model llm anthropic claude openai gpt chatgpt ollama local api key configure provider budget per hour classification limit",
    content: (
      <>
        <P>Choose which AI model classifies your mail in the AI Model tab.</P>
        <Section title="Anthropic (default)">
          <Steps
            items={[
              <>
                Create an API key in the <ExtLink href="https://console.anthropic.com/">Anthropic console</ExtLink>.
              </>,
              "Paste it into the AI Model tab and save. Tovrand checks that the model answers before it saves.",
            ]}
          />
        </Section>
        <Section title="OpenAI">
          <P>
            Paste your OpenAI API key; Tovrand then loads the list of models your key may use, and you pick one.
          </P>
        </Section>
        <Section title="Ollama (local)">
          <Steps
            items={[
              <>
                Install <ExtLink href="https://ollama.com/">Ollama</ExtLink> and pull a model, for example{" "}
                <Code>ollama pull qwen3</Code>.
              </>,
              "Choose Ollama in the AI Model tab and enter the model name.",
            ]}
          />
        </Section>
        <P>
          The hourly classification budget (<Code>classificationBudgetPerHour</Code>, 500 by default) caps how many
          messages are sent to the model per account each hour, so a flood of mail cannot run up your bill.
        </P>
      </>
    ),
  },
  {
    id: "builtin-rules",
    title: "Built-in Rules",
    searchText:
      "built-in rules categories newsletter marketing spam cold email recruiter action archive trash move folder quarantine label threshold confidence thread auto reply automatic reply",
    content: (
      <>
        <P>
          Each built-in rule belongs to a category, such as newsletters, marketing, cold e-mail or spam. When the AI
          model puts a message in a category with enough confidence, the rule's action runs.
        </P>
        <Section title="Actions">
          <Bullets
            items={[
              "Archive: take the message out of the inbox.",
              "Trash: move it to the trash.",
              "Move: move it to a folder you name.",
              "Quarantine: move it to the Tovrand Quarantine folder to look at later.",
              "Label: add a label (a category on Outlook).",
            ]}
          />
        </Section>
        <P>
          On Gmail an action can apply to the single message or to the whole thread. The confidence threshold decides
          how sure the model must be before a rule acts; raise it if a rule catches too much.
        </P>
        <P>
          Rules can also send an automatic reply. Replies only go to senders whose identity was verified by their mail
          server, never to forged addresses.
        </P>
      </>
    ),
  },
  {
    id: "custom-rules",
    title: "Custom Rules",
    searchText: "custom rules own rule plain english write rule examples match matching condition filter my rule",
    content: (
      <>
        <P>Write your own rules in plain English in the Rules tab. For example:</P>
        <Bullets
          items={[
            <>
              <Code>Archive receipts from online shops</Code>
            </>,
            <>
              <Code>Move mail from my kids' school to the School folder</Code>
            </>,
            <>
              <Code>Trash invitations to webinars</Code>
            </>,
          ]}
        />
        <P>
          Tovrand reads the facts a rule names (a sender, a subject, a mailing list) and checks them against each
          message; the AI model judges the rest of the description. A custom rule that matches with enough confidence
          decides what happens to the message.
        </P>
      </>
    ),
  },
  {
    id: "contacts",
    title: "Contacts",
    searchText:
      "contacts address book people sync import known senders rules apply allowed blocked bulk change state",
    content: (
      <>
        <P>
          Tovrand syncs the contacts of each connected account, so people you know are recognised. Turn the sync on or
          off per account.
        </P>
        <Section title="Contact states">
          <Bullets
            items={[
              <>
                <strong>Rules Apply</strong>: their mail is handled by your rules like any other.
              </>,
              <>
                <strong>Allowed</strong>: their mail is never filtered.
              </>,
              <>
                <strong>Blocked</strong>: their mail goes to the trash.
              </>,
            ]}
          />
        </Section>
        <P>Change a contact's state one by one, or select several and change them together.</P>
      </>
    ),
  },
  {
    id: "allowlist",
    title: "Allowed Senders",
    searchText: "allowed senders allowlist whitelist safe list trusted never filter vip domain address exception",
    content: (
      <>
        <P>
          Add a domain (<Code>example.com</Code>) or an address (<Code>someone@example.com</Code>) to the allowed
          senders and its mail is never filtered: no rule, category or unsubscribe touches it.
        </P>
        <P>Manage the list in the Rules and Contacts tabs, or add a sender straight from an Activity entry.</P>
      </>
    ),
  },
  {
    id: "blocked-domains",
    title: "Blocked Senders",
    searchText: "blocked senders block list blacklist ban domain address trash always junk unwanted",
    content: (
      <>
        <P>
          Block a domain or an address and its mail goes straight to the trash, without being sent to the AI model for
          classification.
        </P>
        <P>Manage blocked senders in the Contacts tab.</P>
      </>
    ),
  },
  {
    id: "subscriptions",
    title: "Subscriptions",
    searchText:
      "subscriptions mailing lists newsletters unsubscribe keep scan list-id protection automatic unsubscribe auto limits",
    content: (
      <>
        <P>
          The Subscriptions tab scans your inbox for mailing lists. A List-Id header proves a message came from a list;
          mail sent to many people at one shared address is shown as a group.
        </P>
        <Bullets
          items={[
            "Unsubscribe from a list, or keep it.",
            "Kept lists go on your Unsubscribe Protection list and are never unsubscribed automatically.",
            "With automatic unsubscribe on, Tovrand also unsubscribes from new mail that your rules mark for it, at most once per sender domain an hour and 20 times an hour in all.",
          ]}
        />
      </>
    ),
  },
  {
    id: "inbox-cleaner",
    title: "Inbox Cleaner",
    searchText: "inbox cleaner clean up existing mail old messages backlog bulk process scan run cost time zero",
    content: (
      <>
        <P>
          Rules act on new mail. The Inbox Cleaner runs them once over the mail already in your inbox.
        </P>
        <Steps
          items={[
            "Choose which inboxes to scan and how far back to look.",
            "Review what Tovrand would do with each message.",
            "Apply the actions you accept.",
          ]}
        />
        <Callout>
          A large inbox takes a while, and each message classified counts against your AI provider's usage. Start with a
          shorter period to see how it goes.
        </Callout>
      </>
    ),
  },
  {
    id: "dropzone",
    title: "Dropzone",
    searchText: "dropzone drop eml file drag test try message classification rules debug sample",
    content: (
      <P>
        Drag an <Code>.eml</Code> file onto the Dropzone tab to see how Tovrand would classify that one message and
        which rule would act on it. Nothing in your mailbox changes.
      </P>
    ),
  },
  {
    id: "activity-log",
    title: "Activity Log",
    searchText: "activity log history feed recent processed messages what happened trace explain retry undo entries",
    content: (
      <>
        <P>
          The Activity tab lists the messages Tovrand processed: what it decided and what it did. Open an entry to see
          the classification trace and why a rule matched.
        </P>
        <P>From an entry you can allow or block the sender, adjust a rule, or try again after an error.</P>
        <Callout>The log keeps the last 100 entries, in memory only: it starts empty each time Tovrand starts.</Callout>
      </>
    ),
  },
  {
    id: "analytics",
    title: "Analytics",
    searchText: "analytics statistics stats numbers chart time saved minutes breakdown action account lifetime report",
    content: (
      <>
        <P>
          The Analytics tab shows what Tovrand did for you: the headline figures, a chart of activity over time, and
          breakdowns by action and by account. The lifetime card adds everything up since you started.
        </P>
        <P>
          Time saved is an estimate: each action counts a few seconds that you would otherwise have spent on that
          message. These figures are kept on your computer only.
        </P>
      </>
    ),
  },
  {
    id: "reputation-shield",
    title: "Reputation Shield",
    searchText: "reputation shield spamhaus dbl domain block list phishing malware dns over https doh malicious",
    content: (
      <>
        <P>
          Before any rule or classification runs, Tovrand looks the sender's domain up in the Spamhaus domain block list,
          through DNS over HTTPS. A sender on the list is trashed at once.
        </P>
        <P>
          Answers are cached while Tovrand runs, so each domain is looked up only once. Turn the shield off in the Rules
          tab if you need to.
        </P>
      </>
    ),
  },
  {
    id: "rule-packs",
    title: "Rule Packs",
    searchText:
      "rule packs presets templates ready made one click stack order override organizer minimalist developer family recruiter",
    content: (
      <>
        <P>
          Rule packs are ready-made rule sets for a kind of user, applied with one click in the Rules tab. They set
          built-in rules and may add custom rules.
        </P>
        <Bullets
          items={[
            "Packs stack: when two packs change the same rule, the one higher in the stack wins.",
            "Your own changes to a single rule apply after the packs.",
            "On offer: Clean Inbox Basics, Minimalist, organizers for shopping, shipping, travel, finance and more, and packs for founders, developers, physicians and families.",
          ]}
        />
      </>
    ),
  },
  {
    id: "community-rules",
    title: "Community Rule Import/Export",
    searchText: "community rules import export share json file rules file download upload configuration",
    content: (
      <>
        <P>
          Export your rule configuration from the Rules tab as <Code>tovrand-rules.json</Code>, and import a file
          someone shared with you the same way.
        </P>
        <P>
          The file holds the built-in rules, your custom rules, the applied rule packs and overrides, the global
          settings and the allowed and blocked senders. It holds no accounts and no keys.
        </P>
      </>
    ),
  },
  {
    id: "settings-backup",
    title: "Settings Backup & Restore",
    searchText:
      "settings backup restore export import move new computer reinstall transfer migrate save file json",
    content: (
      <>
        <P>
          A settings backup saves your rules, rule packs, sender lists, global settings, AI model choice and per-account
          preferences to <Code>tovrand-settings.json</Code>. It never contains your accounts, their passwords or your
          API key.
        </P>
        <Section title="Export">
          <Steps
            items={[
              "Open the Accounts tab; the Backup & Restore controls are at the bottom.",
              "Click Export settings. The file is saved to your Downloads folder.",
            ]}
          />
        </Section>
        <Section title="Restore">
          <Steps
            items={[
              "Connect your accounts on the new installation first: preferences are matched by e-mail address.",
              "Click Import settings… and choose the file.",
              "Check the summary and confirm. Tovrand reloads with the restored settings.",
            ]}
          />
        </Section>
      </>
    ),
  },
  {
    id: "rule-explainability",
    title: "Rule Explainability",
    searchText: "rule explainability explain why reason decision trace confidence signal matched rule debug understand",
    content: (
      <>
        <P>Open an entry in the Activity tab and choose Explain to see why Tovrand did what it did:</P>
        <Bullets
          items={[
            "the category the model chose and how confident it was;",
            "the signal that decided, such as an allowed sender or a mailing-list header;",
            "the rule that matched and the action it took.",
          ]}
        />
      </>
    ),
  },
];

export function filterArticles(articles, search) {
  const q = String(search ?? "").trim().toLowerCase();
  if (!q) return articles;
  return articles.filter((a) => a.title.toLowerCase().includes(q) || a.searchText.toLowerCase().includes(q));
}
