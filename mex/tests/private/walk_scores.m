function s = walk_scores(X, Theta, W, ThetaPrime, Sigma)
  % Scores by the hard walk from the root to one leaf, in double precision:
  % at each node on the path, tanh(Sigma * ThetaPrime_k . x) * (W_k . x),
  % going to child 2k+1 when Theta_k . x > 0 and to 2k+2 otherwise.
  X = double(full(X));
  numInternal = columns(Theta);
  s = zeros(columns(X), 1);
  for i = 1:columns(X)
    x = X(:, i);
    k = 0;
    while true
      s(i) += tanh(Sigma * (double(ThetaPrime(:, k + 1))' * x)) * (double(W(:, k + 1))' * x);
      if k >= numInternal
        break;
      end
      if double(Theta(:, k + 1))' * x > 0
        k = 2 * k + 1;
      else
        k = 2 * k + 2;
      end
    end
  end
end
