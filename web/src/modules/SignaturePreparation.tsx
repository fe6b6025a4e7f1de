// A signature request in preparation: its waves of participants (contacts found by search, or people
// outside the firm), the signature fields placed on its files' pages, and "Send the request".
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { firstErrorText } from '../api/errors';
import type { Services } from '../app/services';
import { tc } from '../i18n';
import { LoadError, LoadingPanel } from '../ui/components';
import { contactRow, contactSchema, pageOf } from './records';
import { pdfRectToDrawn, placeOnPage, type PageGeometry, type PdfRect } from '../pdf/geometry';
import type { PageClick } from '../pdf/PdfPages';
import { PdfPreview } from '../pdf/PdfPreview';
import { FIELD_SIZE, fieldsSchema, placeField, preparationSchema, readyToSend, type Preparation, type SignatureField } from './signature-prep';

const q = encodeURIComponent;
const who = (p: { first_name?: string | null; last_name?: string | null; email?: string | null }) => [p.first_name, p.last_name].filter(Boolean).join(' ') || p.email || '';

export function SignaturePreparation({ services, id }: { services: Services; id: string }) {
  const client = useQueryClient();
  const key = ['signatures', 'record', id, 'preparation'];
  const prep = useQuery({ queryKey: key, queryFn: () => services.product.productGet(`/signature-request/${q(id)}/`, preparationSchema) });
  const fileIds = prep.data?.files.map((file) => file.id) ?? [];
  const fields = useQuery({
    queryKey: [...key, 'fields', fileIds],
    enabled: prep.isSuccess,
    queryFn: async () => {
      const all: Array<SignatureField & { file: string }> = [];
      for (const file of fileIds)
        for (const field of await services.product.productGet(`/signature-request-files/${q(file)}/fields/`, fieldsSchema)) all.push({ ...field, file });
      return all;
    },
  });
  const [failure, setFailure] = useState<string | null>(null);
  const change = useMutation({
    mutationFn: ({ method, path, body }: { method: string; path: string; body?: unknown }) => services.product.productSend(method, path, body),
    onSuccess: () => {
      setFailure(null);
      void client.invalidateQueries({ queryKey: ['signatures', 'record', id] });
      void client.invalidateQueries({ queryKey: ['signatures', 'list'] });
    },
    onError: (error) => setFailure(firstErrorText(error) ?? tc('ui_error_generic')),
  });
  const send = (method: string, path: string, body?: unknown) => change.mutate({ method, path, body });

  if (prep.isPending) return <LoadingPanel />;
  if (prep.isError) return <LoadError text={tc('ui_load_error')} onRetry={() => void prep.refetch()} />;
  const data = prep.data;
  const placed = fields.data ?? [];
  return (
    <div className="signature-prep" data-testid="signature-preparation">
      <h3 className="item-meta">{tc('signature_waves')}</h3>
      {data.waves.map((wave) => (
        <div key={wave.id} className="card task-card" data-testid="wave">
          <div className="item-row">
            <strong className="item-title">{tc('signature_wave', { n: wave.order })}</strong>
            <button className="link-button" onClick={() => send('DELETE', `/signature-request/${q(id)}/signature-wave/${q(wave.id)}/`)}>
              {tc('ui_remove')}
            </button>
          </div>
          <ul className="plain-list">
            {wave.participations.map((p) => (
              <li key={p.id}>
                {who(p)} <span className="chip">{p.kind ?? ''}</span>{' '}
                <button className="link-button" onClick={() => send('DELETE', `/signature-wave/${q(wave.id)}/participation/${q(p.id)}/`)}>
                  {tc('ui_remove')}
                </button>
              </li>
            ))}
          </ul>
          <ContactPicker services={services} onPick={(contact) => send('POST', `/signature-wave/${q(wave.id)}/contact/`, { contact })} />
        </div>
      ))}
      <button className="button small" onClick={() => send('POST', `/signature-request/${q(id)}/signature-wave/`, {})}>
        {tc('signature_add_wave')}
      </button>
      <h3 className="item-meta">{tc('signature_fields')}</h3>
      {data.files.map((file) => (
        <FieldPlacer
          key={file.id}
          services={services}
          request={id}
          prep={data}
          fileId={file.id}
          fields={placed.filter((f) => f.file === file.id)}
          onPlace={(field) => send('POST', `/signature-request-files/${q(file.id)}/fields/`, field)}
          onMove={(field, to) => send('PATCH', `/signature-request-files/${q(file.id)}/fields/${q(field)}/`, { page: to.page, x: to.x, y: to.y, width: to.width, height: to.height })}
          onRemove={(field) => send('DELETE', `/signature-request-files/${q(file.id)}/fields/${q(field)}/`)}
        />
      ))}
      {failure && (
        <p className="error-text" role="alert">
          {failure}
        </p>
      )}
      <div className="dialog-actions">
        <button className="button small primary" disabled={!readyToSend(data, placed) || change.isPending} onClick={() => send('POST', `/signature-request/${q(id)}/send-first-wave/`, {})}>
          {tc('signature_send')}
        </button>
      </div>
    </div>
  );
}

/** Finds a contact by name as the user types. */
export function ContactPicker({ services, onPick }: { services: Services; onPick: (contact: string, name: string) => void }) {
  const [search, setSearch] = useState('');
  const found = useQuery({
    queryKey: ['signatures', 'picker', search],
    enabled: search.trim().length > 0,
    queryFn: () => services.product.productGet(`/contacts/?search=${q(search.trim())}&page_size=8`, pageOf(contactSchema)),
  });
  return (
    <div className="field">
      <input className="text-input" value={search} placeholder={tc('signature_find_contact')} aria-label={tc('signature_find_contact')} onChange={(event) => setSearch(event.target.value)} />
      {search.trim() !== '' &&
        (found.data?.results ?? []).map((contact) => (
          <button
            key={contact.id}
            className="link-button"
            onClick={() => {
              onPick(contact.id, contactRow(contact).title);
              setSearch('');
            }}
          >
            {contactRow(contact).title}
          </button>
        ))}
    </div>
  );
}

function FieldPlacer(props: {
  services: Services;
  request: string;
  prep: Preparation;
  fileId: string;
  fields: SignatureField[];
  onPlace: (field: Omit<SignatureField, 'id'>) => void;
  onMove: (field: string, to: Omit<SignatureField, 'id'>) => void;
  onRemove: (field: string) => void;
}) {
  const file = props.prep.files.find((f) => f.id === props.fileId)!;
  const people = props.prep.waves.flatMap((wave) => wave.participations);
  const [chosen, setChosen] = useState('');
  const participation = people.some((p) => p.id === chosen) ? chosen : (people[0]?.id ?? '');
  const [error, setError] = useState<string | null>(null);
  const name = (id: string) => {
    const p = people.find((person) => person.id === id);
    return p ? who(p) : id;
  };
  const check = (page: number, rect: PdfRect, view: PageGeometry['view'], signer: string) => {
    const placed = placeField(props.prep, props.fileId, { participation: signer, page, ...rect }, view);
    if ('error' in placed) {
      setError(tc(`signature_field_${placed.error}`));
      return null;
    }
    setError(null);
    return placed.field;
  };
  const place = (click: PageClick) => {
    if (!participation) {
      setError(tc('signature_field_unknown_participant'));
      return;
    }
    const size = { width: FIELD_SIZE.width * click.geometry.scale, height: FIELD_SIZE.height * click.geometry.scale };
    const field = check(click.page, placeOnPage(click.geometry, click.drawn, size), click.geometry.view, participation);
    if (field) props.onPlace(field);
  };
  const overlay = (page: number, geometry: PageGeometry) =>
    props.fields
      .filter((field) => field.page === page)
      .map((field) => (
        <FieldBox
          key={field.id}
          field={field}
          geometry={geometry}
          label={name(field.participation)}
          onMove={(rect) => {
            const moved = check(page, rect, geometry.view, field.participation);
            if (moved) props.onMove(field.id, moved);
          }}
          onRemove={() => props.onRemove(field.id)}
        />
      ));
  return (
    <div className="card task-card" data-testid="signature-file">
      <strong>
        {file.name} · {tc('pdf_pages', { count: file.pages })}
      </strong>
      <ul className="plain-list">
        {props.fields.map((field) => (
          <li key={field.id} data-testid="signature-field">
            {tc('signature_field_line', { name: name(field.participation), page: field.page, x: Math.round(field.x), y: Math.round(field.y) })}{' '}
            <button className="link-button" onClick={() => props.onRemove(field.id)}>
              {tc('ui_remove')}
            </button>
          </li>
        ))}
      </ul>
      <div className="task-text">
        <select value={participation} aria-label={tc('signature_signer')} onChange={(event) => setChosen(event.target.value)}>
          {people.map((p) => (
            <option key={p.id} value={p.id}>
              {who(p)}
            </option>
          ))}
        </select>
        <span className="item-meta">{people.length > 0 ? tc('signature_click_to_place') : tc('signature_add_signer_first')}</span>
      </div>
      {error && <p className="error-text">{error}</p>}
      <PdfPreview services={props.services} path={`/signature-request/${q(props.request)}/files/${q(file.id)}/`} overlay={overlay} onPageClick={people.length > 0 ? place : undefined} />
    </div>
  );
}

/** A placed field on its drawn page: dragged to move it, × to remove it. */
function FieldBox(props: { field: SignatureField; geometry: PageGeometry; label: string; onMove: (rect: PdfRect) => void; onRemove: () => void }) {
  const box = pdfRectToDrawn(props.geometry, props.field);
  const [drag, setDrag] = useState<{ from: { x: number; y: number }; by: { x: number; y: number } } | null>(null);
  const by = drag?.by ?? { x: 0, y: 0 };
  return (
    <div
      className="signature-field-box"
      data-testid="signature-field-box"
      style={{ left: box.x + by.x, top: box.y + by.y, width: box.width, height: box.height }}
      onPointerDown={(event) => {
        if ((event.target as HTMLElement).closest('button')) return;
        event.currentTarget.setPointerCapture(event.pointerId);
        setDrag({ from: { x: event.clientX, y: event.clientY }, by: { x: 0, y: 0 } });
      }}
      onPointerMove={(event) => drag && setDrag({ ...drag, by: { x: event.clientX - drag.from.x, y: event.clientY - drag.from.y } })}
      onPointerUp={() => {
        if (!drag) return;
        setDrag(null);
        // A press without a move is no move.
        if (Math.hypot(drag.by.x, drag.by.y) < 3) return;
        props.onMove(placeOnPage(props.geometry, { x: box.x + drag.by.x, y: box.y + drag.by.y }, box));
      }}
      onPointerCancel={() => setDrag(null)}
    >
      <span>{props.label}</span>
      <button className="signature-field-remove" aria-label={tc('signature_remove_field', { name: props.label })} onClick={props.onRemove}>
        ×
      </button>
    </div>
  );
}
